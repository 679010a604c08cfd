# What is installed and packaged: a .deb of the native client, built with
# Debian's hardening flags; for Windows, a .zip and an .msi installer of the
# .exe, which carries version information and a manifest. Everything that
# names the version takes it from project(VERSION); the copyright line and the
# licence terms come from LICENSE.
include(GNUInstallDirs)
# Folders made by the install get these modes whatever the builder's umask, so
# that the packages do not depend on it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_VENDOR "the device-console authors")
set(CPACK_PACKAGE_CONTACT "device-console authors <maintainers@device-console.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)  # the build tree keeps its unstripped copy

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^([^\n]+)\n\nCopyright \\(c\\) ([-0-9, ]+) ([^\n]+)\n\n(.*)")
  message(FATAL_ERROR "LICENSE has no licence name, then no line 'Copyright (c) YEARS HOLDER' followed by the terms")
endif()
set(LICENSE_NAME ${CMAKE_MATCH_1})
set(COPYRIGHT_YEARS ${CMAKE_MATCH_2})
set(COPYRIGHT_HOLDER ${CMAKE_MATCH_3})
string(STRIP "${CMAKE_MATCH_4}" license_terms)

# The client and the project's static libraries linked into it.
set(packaged device-console)
get_target_property(linked device-console LINK_LIBRARIES)
foreach(library IN LISTS linked)
  if(TARGET ${library})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL STATIC_LIBRARY)
      list(APPEND packaged ${library})
    endif()
  endif()
endforeach()

# The same sources make the same packages, byte for byte, whoever builds them,
# in whatever folder, at whatever time. Every date in them is
# SOURCE_DATE_EPOCH: the caller's, or else the last commit's. Configure reads
# it here (string(TIMESTAMP) does); the link and CPack, which run in processes
# of their own, get it below.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -c safe.directory=* log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_time)
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
  file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
       CONTENT "set(ENV{SOURCE_DATE_EPOCH} $ENV{SOURCE_DATE_EPOCH})\n")
else()
  message(STATUS "device-console: no SOURCE_DATE_EPOCH and no commit: the packages carry the build's dates")
endif()
# File names in the binaries do not name the folder the tree was built in.
foreach(target IN LISTS packaged)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
endforeach()

if(WIN32)
  # VERSIONINFO and the manifest want four numbers.
  string(REPLACE "." ";" version_numbers "${PROJECT_VERSION}.0.0.0")
  list(SUBLIST version_numbers 0 4 version_numbers)
  list(JOIN version_numbers "," RC_VERSION)
  list(JOIN version_numbers "." RC_DOTTED_VERSION)
  set(RC_MANIFEST ${PROJECT_BINARY_DIR}/device-console.manifest)
  set(rc_file ${PROJECT_BINARY_DIR}/device-console.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/device-console.manifest.in ${RC_MANIFEST}
                 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/device-console.rc.in ${rc_file} @ONLY)
  enable_language(RC)
  target_sources(device-console PRIVATE ${rc_file})
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS ${RC_MANIFEST})

  # The PE header's time stamp: ld takes it from SOURCE_DATE_EPOCH (strip
  # does too, in CPack's run).
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set_property(TARGET device-console PROPERTY CXX_LINKER_LAUNCHER
                 ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH})
  endif()

  # Beside the .exe, the documents as Windows reads them: .txt, CRLF.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${PROJECT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS device-console RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)

  # A .zip to unpack anywhere, and an installer of the same files, made once
  # the .zip is (packaging/windows/packages.cmake).
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows/packages.cmake)
  set(CPACK_MSI_WXS ${PROJECT_SOURCE_DIR}/packaging/windows/device-console.wxs)
  # Never to change: Windows knows every version of device-console by it.
  set(CPACK_MSI_UPGRADE_CODE D040E814-0F7E-4817-B8E8-495369674706)
  set(CPACK_MSI_LICENSE ${LICENSE_NAME})
else()
  # Debian's build flags, hardening included (fortify, stack protector, relro,
  # bind-now; PIE as well), for the packaged build.
  option(DEBIAN_BUILDFLAGS "Build device-console with the flags dpkg-buildflags gives" OFF)
  if(DEBIAN_BUILDFLAGS)
    find_program(DPKG_BUILDFLAGS dpkg-buildflags)
    if(DPKG_BUILDFLAGS)
      foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(
          COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                  ${DPKG_BUILDFLAGS} --get ${kind}
          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
          OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(${kind} UNIX_COMMAND "${flags}")
      endforeach()
      include(CheckPIESupported)
      check_pie_supported()
      foreach(target IN LISTS packaged)
        target_compile_options(${target} PRIVATE ${CPPFLAGS} ${CXXFLAGS})
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      endforeach()
      target_link_options(device-console PRIVATE ${LDFLAGS})
      message(STATUS "Built with the flags of dpkg-buildflags: ${packaged}")
    else()
      message(STATUS "device-console: no dpkg-buildflags, built without Debian's flags")
    endif()
  endif()

  # The dates of the manual page and of the changelog entry.
  string(TIMESTAMP MAN_DATE "%B %d, %Y" UTC)
  string(REPLACE " 0" " " MAN_DATE "${MAN_DATE}")
  string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

  # The copyright file's licence paragraph: the terms indented, "." for a blank line.
  string(REPLACE "\n\n" "\n.\n" LICENSE_BODY "${license_terms}")
  string(REPLACE "\n" "\n " LICENSE_BODY " ${LICENSE_BODY}")

  # The changelog's top entry is always the current version's: write there what
  # the release brings, and keep older entries below it with their own versions.
  set(doc ${PROJECT_BINARY_DIR}/doc)
  configure_file(${PROJECT_SOURCE_DIR}/doc/device-console.1.in ${doc}/device-console.1 @ONLY)
  foreach(file copyright changelog description)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${file}.in ${doc}/${file} @ONLY)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/README.md ${doc}/README.md COPYONLY)
  find_program(GZIP gzip REQUIRED)
  set(plain ${doc}/device-console.1 ${doc}/changelog ${doc}/README.md)
  list(TRANSFORM plain APPEND .gz OUTPUT_VARIABLE compressed)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${GZIP} -9 --no-name --keep --force ${plain}
    DEPENDS ${plain} VERBATIM)
  add_custom_target(compressed-docs ALL DEPENDS ${compressed})

  install(TARGETS device-console)
  # Without the compilers' notes, as Debian's dh_strip leaves a binary.
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/device-console\"
    COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${doc}/device-console.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc}/README.md.gz ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGE_DESCRIPTION_FILE ${doc}/description)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/packages.cmake)
endif()
include(CPack)
