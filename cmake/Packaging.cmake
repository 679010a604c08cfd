# What is installed and packaged: a .deb of the native client, built with
# Debian's hardening flags, and a .zip of the Windows .exe, which carries
# version information and a manifest. Everything that names the version takes
# it from project(VERSION); the copyright line and the licence terms come from
# LICENSE.
include(GNUInstallDirs)

set(CPACK_PACKAGE_VENDOR "the device-console authors")
set(CPACK_PACKAGE_CONTACT "device-console authors <maintainers@device-console.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)  # the build tree keeps its unstripped copy

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "Copyright \\(c\\) ([-0-9, ]+) ([^\n]+)\n\n(.*)")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEARS HOLDER' followed by the terms")
endif()
set(COPYRIGHT_YEARS ${CMAKE_MATCH_1})
set(COPYRIGHT_HOLDER ${CMAKE_MATCH_2})
string(STRIP "${CMAKE_MATCH_3}" license_terms)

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

  install(TARGETS device-console RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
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

  # The date of the manual page and of the changelog entry: SOURCE_DATE_EPOCH
  # (string(TIMESTAMP) reads it) or else the last commit's, so that a build of
  # the same sources makes the same package.
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    find_package(Git QUIET)
    if(Git_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(commit_time)
        set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
      endif()
    endif()
  endif()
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
  find_program(GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${doc}/device-console.1.gz ${doc}/changelog.gz
    COMMAND ${GZIP} -9 --no-name --keep --force device-console.1 changelog
    DEPENDS ${doc}/device-console.1 ${doc}/changelog
    WORKING_DIRECTORY ${doc} VERBATIM)
  add_custom_target(compressed-docs ALL DEPENDS ${doc}/device-console.1.gz ${doc}/changelog.gz)

  install(TARGETS device-console)
  install(FILES ${doc}/device-console.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGE_DESCRIPTION_FILE ${doc}/description)
endif()
include(CPack)
