# Finishes the .deb once CPack has made it (CPACK_POST_BUILD_SCRIPTS runs this
# script before the package is copied to build/release/packages): CPack 3.25
# gives the members of the .deb's ar archive the modes that the builder's
# umask leaves, so two builders would make different bytes. Each member's
# mode becomes 100644, as dpkg-deb writes it. The ar header is 60 bytes of
# text: name 16, date 12, owner 6, group 6, mode 8, size 10, "`\n"; members
# are padded to an even length.
file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/ar-mode "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE ${deb} end)
  set(offset 8)  # after "!<arch>\n"
  while(offset LESS end)
    file(READ ${deb} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND dd of=${deb} bs=1 seek=${mode_at} count=8 conv=notrunc status=none
                    INPUT_FILE ${CPACK_TOPLEVEL_DIRECTORY}/ar-mode COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
