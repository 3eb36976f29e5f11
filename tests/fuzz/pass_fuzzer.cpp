// libFuzzer target: the whole pass over arbitrary bytes, checked against a
// model of the listing rules written independently of the program's code.
//
// For every input the temporary file must hold exactly the model's text in
// text mode, and the console exactly the model's echo; and, as a check that
// needs no model, every byte of the text must be the input's byte or, for
// "A" to "Z" only, its lowercase letter.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/conversion.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "support/fake_system.h"
#include "updater/update_file.h"

namespace {

std::string toDisk(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void lower(std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
  }
}

// The listing as the program must see it, converted by the rules, and the
// lines it must echo.
void model(const std::string& input, std::string& written, std::string& echoed, std::string& plain) {
  plain = input.substr(0, input.find('\x1A'));
  std::string dropped;
  for (char c : plain) {
    if (c != '\r') dropped += c;
  }
  plain = dropped;
  bool seen = false;
  for (std::size_t at = 0; at < plain.size();) {
    std::size_t size = std::min<std::size_t>(119, plain.size() - at);
    const std::size_t lineFeed = plain.find('\n', at);
    if (lineFeed != std::string::npos && lineFeed - at + 1 < size) size = lineFeed - at + 1;
    std::string chunk = plain.substr(at, size);
    at += size;
    if (chunk.compare(0, 4, "    ") == 0 && chunk.size() >= 4) {
      if (seen) lower(chunk, 0);
    } else {
      if (!seen && chunk.size() >= 31 && chunk[25] == '-' && chunk[28] == '-' && isDigit(chunk[23]) &&
          isDigit(chunk[24]) && isDigit(chunk[26]) && isDigit(chunk[27]) && isDigit(chunk[29]) && isDigit(chunk[30])) {
        seen = true;
      }
      if (seen) {
        lower(chunk, 34);
        echoed += chunk;
      }
    }
    written += chunk;
  }
}

void failWith(const char* what) {
  std::fprintf(stderr, "pass_fuzzer: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty listing ends the process with its allocation message, by
  // design; there is nothing of the pass to check.
  if (size == 0) return 0;
  // The run works in a directory of its own, and goes back afterwards:
  // libFuzzer itself uses the corpus paths it was given, which may be
  // relative.
  static char dir[] = "/tmp/veskor-fuzz-XXXXXX";
  static bool ready = false;
  if (!ready) {
    if (mkdtemp(dir) == nullptr) failWith("no work directory");
    ready = true;
  }
  char previous[4096];
  if (getcwd(previous, sizeof previous) == nullptr || chdir(dir) != 0) failWith("cannot enter the work directory");
  const std::string input(reinterpret_cast<const char*>(data), size);

  veskor::testing::FakeSystem fake;
  fake.capture = true;
  veskor::platform::resetRunState();
  veskor::entrySeen = 0;
  if (FILE* listing = std::fopen("DIR1", "wb")) {
    std::fwrite(input.data(), 1, input.size(), listing);
    std::fclose(listing);
  }
  std::string tempName;
  {
    veskor::UpdateFile updater("DIR1", veskor::UpdateFile::kOpenWaiting, nullptr);
    veskor::runPass(updater);
    updater.flushToDisk();
    tempName = updater.tempName();
  }
  veskor::platform::console().flush();
  std::string got;
  if (FILE* temp = std::fopen(tempName.c_str(), "rb")) {
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, temp)) > 0;) got.append(block, n);
    std::fclose(temp);
  }
  unlink(tempName.c_str());
  unlink("DIR1");
  if (chdir(previous) != 0) failWith("cannot leave the work directory");

  std::string written;
  std::string echoed;
  std::string plain;
  model(input, written, echoed, plain);

  // The check without a model: text mode exactly, and only "A" to "Z" changed.
  if (got.size() != toDisk(plain).size()) failWith("a chunk changed its length");
  std::string back;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n') continue;
    back += got[i];
  }
  if (back.size() != plain.size()) failWith("line ends not in text mode");
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const bool same = back[i] == plain[i];
    const bool lowered = plain[i] >= 'A' && plain[i] <= 'Z' && back[i] == plain[i] + 32;
    if (!same && !lowered) failWith("a byte other than A to Z changed");
  }
  if (got != toDisk(written)) failWith("the converted text differs from the rules");
  if (fake.out != toDisk(echoed)) failWith("the echo differs from the rules");
  return 0;
}
