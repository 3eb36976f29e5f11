# Read by cpack before it builds a package: pins every timestamp in the
# package to the time of the last commit, so that two builds from the same
# commit give the same bytes. A SOURCE_DATE_EPOCH from the environment
# wins; outside a git checkout the top-level CMakeLists.txt's modification
# time stands in (git archive gives every file the commit's time).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_VESKOR_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE veskor_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE veskor_git_failed
    ERROR_QUIET)
  if(veskor_git_failed OR NOT veskor_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_VESKOR_SOURCE_DIR}/CMakeLists.txt" veskor_epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${veskor_epoch}")
endif()
