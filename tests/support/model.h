// What a run must make of a listing, worked out from the listing rules
// alone, apart from the program's code; and the listings and console texts
// that the tests, the fuzzer and the benchmark share. Needs no GoogleTest.
#pragma once

#include <cstddef>
#include <string>

namespace veskor::testing {

struct ModelRun {
  std::string text;       // the listing as text mode reads it: no CR, nothing from a Ctrl-Z on
  std::string converted;  // the converted text, before text mode writes it
  std::string echoed;     // the converted file entry lines, as the console is handed them
};

// The conversion by the rules: 119-byte chunks, continuation lines, the
// date that starts the file entry lines, lowercasing of "A" to "Z" only.
ModelRun modelRun(const std::string& listing);

// The bytes of a text as text mode puts them out: CR before every LF.
std::string dosText(const std::string& text);

// A listing of about size bytes in CR LF: a heading, then dated entries
// with the date in columns 23 to 30 and a capital description, every other
// one followed by a "|" continuation line. No line is over 119 bytes.
std::string sampleListing(std::size_t size);

// The console bytes of one busy message, and of a countdown from `from`
// down to `to`.
std::string busyMessage(const std::string& name, int seconds);
std::string busyMessages(const std::string& name, int from, int to);

}  // namespace veskor::testing
