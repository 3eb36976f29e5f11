# Run by cpack once the files to package are installed in its staging
# directory, before it archives them: gives every directory the mode 0755,
# every file with an execute bit 0755 and every other file 0644. mkdir
# takes from the mode the installation asks for whatever the umask masks,
# and cpack makes the staging directories under the umask too, so a
# packager's umask of 077 would otherwise leave the package's directories
# 0700. chmod -R passes over symbolic links.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "no staging directory: '${CPACK_TEMPORARY_INSTALL_DIRECTORY}'")
endif()
execute_process(
  COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${CPACK_TEMPORARY_INSTALL_DIRECTORY}: cannot set the modes of the staged files")
endif()
