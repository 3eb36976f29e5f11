// libFuzzer target: the whole pass over arbitrary bytes, checked against
// the test kit's model of the listing rules, written apart from the
// program's code.
//
// For every input the temporary file must hold exactly the model's text in
// text mode, and the console exactly the model's echo; and, as a check that
// needs no model, every byte of the text must be the input's byte or, for
// "A" to "Z" only, its lowercase letter.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/fake_system.h"
#include "support/model.h"
#include "support/pass.h"

namespace {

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
