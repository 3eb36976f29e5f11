// The coverage build's _exit. The program and the tests' children end
// with _exit, which skips the exit handlers where gcov writes its
// counters; linked with --wrap=_exit, every such end writes them first.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern "C" {
void __gcov_dump();
[[noreturn]] void __real__exit(int status);

// A run as another user than the build tree's (the tests run the program
// as nobody, and the tree may lie where nobody may even look) adds to the
// counter files it may write, and says nothing on its standard error,
// which the tests compare, about those it may not. Set at start, so that
// an end through exit is as quiet as one through _exit.
__attribute__((constructor)) static void quietWhereNotOurs() {
  struct stat tree = {};
  if (stat(VESKOR_COVERAGE_TREE, &tree) != 0 || tree.st_uid != geteuid()) setenv("GCOV_ERROR_FILE", "/dev/null", 1);
}

[[noreturn]] void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
}
