// The coverage build's _exit. The program and the tests' children end
// with _exit, which skips the exit handlers where gcov writes its
// counters; linked with --wrap=_exit, every such end writes them first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
void __gcov_dump();
[[noreturn]] void __real__exit(int status);

// A run as another user than the build tree's (the tests run the program
// as nobody, and the tree may lie where nobody may even look) adds to the
// counter files it may write, and says nothing on its standard error,
// which the tests compare, about those it may not: gcov writes some of
// those complaints to standard error whatever GCOV_ERROR_FILE says, so
// standard error goes to /dev/null before the counters are written. The
// test that makes such a run may have changed users after it started, so
// this is looked at only at the end.
static void quietWhereNotOurs() {
  struct stat tree = {};
  if (stat(VESKOR_COVERAGE_TREE, &tree) == 0 && tree.st_uid == geteuid()) return;
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDERR_FILENO);
}

// An end through exit: gcov writes the counters in a destructor of
// priority 100, which runs after this one.
__attribute__((destructor(101))) static void beforeExitsCounters() { quietWhereNotOurs(); }

[[noreturn]] void __wrap__exit(int status) {
  quietWhereNotOurs();
  __gcov_dump();
  __real__exit(status);
}
}
