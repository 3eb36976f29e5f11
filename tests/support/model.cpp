// The model of a run, and the shared listings and console texts.
#include "support/model.h"

#include <algorithm>
#include <cstdio>

namespace veskor::testing {

namespace {

// Works out what a run must make of a listing's bytes, and builds the sample listings and busy
// texts to go with it. modelRun cuts the stripped text into chunks, lets holdsDate find where the
// entries begin and has lower change the letters. Its results keep bare line feeds; dosText turns
// them into their form on disk.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void lower(std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
  }
}

// The date must fill columns 23 to 30, so the last index read is 30 and a shorter chunk is turned
// away first. Only digits and dashes count: 99-99-99 passes.
bool holdsDate(const std::string& chunk) {
  return chunk.size() >= 31 && chunk[25] == '-' && chunk[28] == '-' && isDigit(chunk[23]) && isDigit(chunk[24]) &&
         isDigit(chunk[26]) && isDigit(chunk[27]) && isDigit(chunk[29]) && isDigit(chunk[30]);
}

}  // namespace

ModelRun modelRun(const std::string& listing) {
  ModelRun run;
  for (char c : listing.substr(0, listing.find('\x1A'))) {
    if (c != '\r') run.text += c;
  }
  bool seen = false;
  for (std::size_t at = 0; at < run.text.size();) {
    // A 200-byte line becomes chunks of 119 and 81 bytes, and the second is judged as a line of
    // its own.
    std::size_t size = std::min<std::size_t>(119, run.text.size() - at);
    const std::size_t lineFeed = run.text.find('\n', at);
    if (lineFeed != std::string::npos && lineFeed - at + 1 < size) size = lineFeed - at + 1;
    std::string chunk = run.text.substr(at, size);
    at += size;
    if (chunk.size() >= 4 && chunk.compare(0, 4, "    ") == 0) {
      if (seen) lower(chunk, 0);
    } else {
      // Once a date has been seen, later lines without one are lowercased and echoed too.
      seen = seen || holdsDate(chunk);
      if (seen) {
        // In an entry whose description starts at column 33, that first letter keeps its capital:
        // DESCRIPTION ONE becomes Description one.
        lower(chunk, 34);
        run.echoed += chunk;
      }
    }
    run.converted += chunk;
  }
  return run;
}

std::string dosText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string sampleListing(std::size_t size) {
  std::string text = "FILES FOR THE TEST AREA\r\n";
  text.reserve(size + 200);
  char line[160];
  for (int i = 0; text.size() < size; ++i) {
    std::snprintf(line, sizeof line, "F%07d.ZIP    %5d  01-02-93  A DESCRIPTION OF FILE %d IN CAPITALS\r\n", i,
                  i % 99999, i);
    text += line;
    if (i % 2 == 0) text += "                               | AND A CONTINUATION LINE\r\n";
  }
  return text;
}

std::string busyMessage(const std::string& name, int seconds) {
  return "\r\r\n" + name + " busy, will retry for " + std::to_string(seconds) + " seconds      <ESC> to abort...";
}

std::string busyMessages(const std::string& name, int from, int to) {
  std::string messages;
  for (int n = from; n >= to; --n) messages += busyMessage(name, n);
  return messages;
}

}  // namespace veskor::testing
