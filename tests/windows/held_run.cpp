// A whole run of veskor through the scripted system, held just before it
// syncs the converted text: there it makes the file named second, so that
// the test knows, and waits until the file named third exists (twenty
// seconds at most) while another program does what it likes to the listing.
#include <windows.h>

#include "driver/conversion.h"
#include "support/fake_system.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  veskor::testing::FakeSystem fake;
  const char* heldMark = argv[2];
  const char* release = argv[3];
  fake.beforeCall(veskor::testing::Op::kSync, 1, [=] {
    CloseHandle(CreateFileA(heldMark, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    for (int waited = 0; waited < 20000 && GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES; waited += 10) {
      Sleep(10);
    }
  });
  char program[] = "veskor";
  char* args[] = {program, argv[1], nullptr};
  veskor::runConversion(2, args);
}
