# Run by cpack once the package is made: gives the three members of the
# .deb (an ar archive: debian-binary, control.tar.gz, data.tar.gz) the mode
# 0644. cpack takes their modes from the files it wrote, so a packager's
# umask of 002 would otherwise change the bytes of a package built from
# the same commit. The files inside the package have their modes set
# before it is made (packaging/staged_modes.cmake).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(mode_field "${deb}.mode")
  file(WRITE "${mode_field}" "100644  ")
  file(SIZE "${deb}" size)
  # An ar archive: "!<arch>\n", then each member as a 60-byte header of
  # text fields (the mode at byte 40, the length at byte 48) and its data,
  # padded to an even length.
  set(header 8)
  while(header LESS size)
    file(READ "${deb}" fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: not an ar archive at byte ${header}")
    endif()
    math(EXPR mode_at "${header} + 40")
    execute_process(
      COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
      INPUT_FILE "${mode_field}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${deb}: cannot set the mode of the member at byte ${header}")
    endif()
    math(EXPR header "${header} + 60 + ${length} + ${length} % 2")
  endwhile()
  file(REMOVE "${mode_field}")
endforeach()
