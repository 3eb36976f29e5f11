// Another Windows program holding a listing: it opens the file for reading
// and writing with the share mode given (none, as a BBS node updating it
// would, unless a third argument gives CreateFile's share bits), says
// "held", and keeps it until the file named second exists (or for twenty
// seconds at most).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: hold_listing FILE RELEASE-WHEN-THIS-EXISTS [SHARE-MODE]\n", stderr);
    return 2;
  }
  const DWORD share = argc == 4 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)) : 0;
  HANDLE held =
      CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot hold %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  for (int waited = 0; waited < 20000; waited += 10) {
    if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(10);
  }
  CloseHandle(held);
  return 0;
}
