# cmake -P coverage_reset.cmake, in a coverage build tree: the counters of
# the last runs go, and each object gets an empty counter file that every
# user may write, so that the runs the tests make as another user count
# too. gcov takes an empty file for a new one.
file(GLOB_RECURSE counters *.gcda)
if(counters)
  file(REMOVE ${counters})
endif()
file(GLOB_RECURSE notes *.gcno)
foreach(note IN LISTS notes)
  string(REGEX REPLACE "\\.gcno$" ".gcda" counter "${note}")
  file(TOUCH "${counter}")
  file(CHMOD "${counter}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ WORLD_WRITE)
endforeach()
