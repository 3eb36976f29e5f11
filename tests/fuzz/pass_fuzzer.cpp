// libFuzzer target: the whole pass over arbitrary bytes, checked against
// the test kit's model of the listing rules, written apart from the
// program's code.
//
// For every input the temporary file must hold exactly the model's text in
// text mode, and the console exactly the model's echo; and, as a check that
// needs no model, every byte of the text must be the input's byte or, for
// "A" to "Z" only, its lowercase letter. The fast paths over lines are held
// to their plain versions on the same bytes, at every position.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/line_vectors.h"
#include "support/fake_system.h"
#include "support/line_references.h"
#include "support/model.h"
#include "support/pass.h"

namespace {

void failWith(const char* what) {
  std::fprintf(stderr, "pass_fuzzer: %s\n", what);
  abort();
}

template <std::size_t first>
void checkLowerLine(const std::string& input, std::size_t at) {
  char line[120];
  const std::size_t length = std::min(input.size() - at, sizeof line - 1);
  std::memset(line, 'Q', sizeof line);
  std::memcpy(line, input.data() + at, length);
  std::string plain(line, sizeof line);
  veskor::testing::lowerLinePlainly(plain.data(), length, first);
  veskor::platform::lowerLine<first>(veskor::platform::PaddedLine::inRoom(line, length));
  if (std::string(line, sizeof line) != plain) failWith("lowerLine differs from its plain version");
}

// Every fast path against its plain version, on the input and on the
// slices of it that start at each of its first bytes.
void checkFastPaths(const std::string& input) {
  using veskor::platform::kLineWhole;
  std::string lowered = input;
  std::string plain = input;
  veskor::platform::lowerText(lowered.data(), lowered.size());
  veskor::testing::lowerTextPlainly(plain.data(), plain.size());
  if (lowered != plain) failWith("lowerText differs from its plain version");
  std::string disk(2 * input.size(), '\0');
  std::string plainDisk(2 * input.size(), '\0');
  disk.resize(veskor::platform::toDiskText(input.data(), input.size(), disk.data()));
  plainDisk.resize(veskor::testing::toDiskTextPlainly(input.data(), input.size(), plainDisk.data()));
  if (disk != plainDisk) failWith("toDiskText differs from its plain version");
  {
    std::string copied(input.size() + 32, '\0');
    std::string plainCopy(input.size() + 32, '\0');
    // The block's start is 16-byte aligned; so is this, within the string.
    const std::size_t aligned = (16 - reinterpret_cast<std::uintptr_t>(copied.data()) % 16) % 16;
    veskor::platform::copyPastCaches(copied.data() + aligned, input.data(), input.size());
    veskor::testing::copyPastCachesPlainly(plainCopy.data() + aligned, input.data(), input.size());
    if (copied != plainCopy) failWith("copyPastCaches differs from its plain version");
  }
  // The line input reads whole vectors past what a block holds.
  const std::string block = input + std::string(kLineWhole, '\0');
  for (std::size_t at = 0; at < std::min<std::size_t>(input.size(), 200); ++at) {
    const char* from = block.data() + at;
    const std::size_t size = input.size() - at;
    for (const bool lineFeeds : {true, false}) {
      if (veskor::platform::findStop(from, size, lineFeeds) !=
          veskor::testing::findStopPlainly(from, size, lineFeeds)) {
        failWith("findStop differs from its plain version");
      }
    }
    if (veskor::platform::findLineEnd(from) != veskor::testing::findStopPlainly(from, kLineWhole, true)) {
      failWith("findLineEnd differs from its plain version");
    }
    char line[120];
    char plainLine[120];
    std::size_t length = 0;
    std::size_t plainLength = 0;
    const std::size_t used = veskor::platform::takeLine(from, size, sizeof line, line, &length);
    if (used != veskor::testing::takeLinePlainly(from, size, sizeof line, plainLine, &plainLength) ||
        (used != 0 && (length != plainLength || std::memcmp(line, plainLine, length + 1) != 0))) {
      failWith("takeLine differs from its plain version");
    }
    checkLowerLine<0>(input, at);
    checkLowerLine<34>(input, at);
    const std::size_t chunk = std::min(size, kLineWhole);
    char padded[120];
    std::memcpy(padded, from, chunk);
    char out[kLineWhole + 2];
    char plainOut[2 * kLineWhole];
    const std::size_t translated =
        veskor::platform::lineToDiskText(veskor::platform::PaddedLine::inRoom(padded, chunk), out);
    // A whole line has its only line feed, if any, at its end.
    if (std::memchr(padded, '\n', chunk - 1) == nullptr) {
      const std::size_t expected = veskor::testing::toDiskTextPlainly(padded, chunk, plainOut);
      if (translated != expected || std::memcmp(out, plainOut, expected) != 0) {
        failWith("lineToDiskText differs from its plain version");
      }
    }
  }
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
  checkFastPaths(input);
  veskor::testing::FakeSystem fake;
  fake.capture = true;
  const veskor::testing::PassResult pass = veskor::testing::convertInProcess(fake, input);
  if (chdir(previous) != 0) failWith("cannot leave the work directory");
  const std::string& got = pass.written;
  const veskor::testing::ModelRun model = veskor::testing::modelRun(input);

  // The check without a model: text mode exactly, and only "A" to "Z" changed.
  if (got.size() != veskor::testing::dosText(model.text).size()) failWith("a chunk changed its length");
  std::string back;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n') continue;
    back += got[i];
  }
  if (back.size() != model.text.size()) failWith("line ends not in text mode");
  for (std::size_t i = 0; i < model.text.size(); ++i) {
    const bool same = back[i] == model.text[i];
    const bool lowered = model.text[i] >= 'A' && model.text[i] <= 'Z' && back[i] == model.text[i] + 32;
    if (!same && !lowered) failWith("a byte other than A to Z changed");
  }
  if (got != veskor::testing::dosText(model.converted)) failWith("the converted text differs from the rules");
  if (pass.console != veskor::testing::dosText(model.echoed)) failWith("the echo differs from the rules");
  return 0;
}
