// A whole run of veskor through the scripted system, held at one moment:
// there it makes the file named second, so that the test knows, and waits
// until the file named third exists (twenty seconds at most) while another
// program does what it likes to the listing. The moment is just before the
// run syncs the converted text, or with "last-move" as a fourth argument,
// just before its first move once the listing is closed: its last.
#include <windows.h>

#include <cstring>
#include <memory>

#include "driver/conversion.h"
#include "support/fake_system.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "last-move") == 0)) return 2;
  veskor::testing::FakeSystem fake;
  const char* listing = argv[1];
  const char* heldMark = argv[2];
  const char* release = argv[3];
  const auto hold = [=] {
    CloseHandle(CreateFileA(heldMark, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    for (int waited = 0; waited < 20000 && GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES; waited += 10) {
      Sleep(10);
    }
  };
  if (argc == 4) {
    fake.beforeCall(veskor::testing::Op::kSync, 1, hold);
  } else {
    // The listing is closed once another program may read it. The run's
    // handful of moves are all looked at; the first after the close is
    // held, once.
    auto held = std::make_shared<bool>(false);
    for (int nth = 1; nth <= 16; ++nth) {
      fake.beforeCall(veskor::testing::Op::kRename, nth, [=] {
        if (*held) return;
        HANDLE reader = CreateFileA(listing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (reader == INVALID_HANDLE_VALUE) return;
        CloseHandle(reader);
        *held = true;
        hold();
      });
    }
  }
  char program[] = "veskor";
  char* args[] = {program, argv[1], nullptr};
  veskor::runConversion(2, args);
}
