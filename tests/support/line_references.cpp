// The plain versions of the fast paths over lines.
#include "support/line_references.h"

#include <algorithm>
#include <initializer_list>

#include "platform/line_vectors.h"

namespace veskor::testing {

void lowerTextPlainly(char* text, std::size_t length) {
  for (std::size_t at = 0; at < length; ++at) {
    if (text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] + ('a' - 'A'));
  }
}

void lowerLinePlainly(char* line, std::size_t length, std::size_t first) {
  if (first < length) lowerTextPlainly(line + first, length - first);
}

std::size_t toDiskTextPlainly(const char* text, std::size_t size, char* out) {
  std::size_t put = 0;
  for (std::size_t at = 0; at < size; ++at) {
    if (text[at] == '\n') out[put++] = '\r';
    out[put++] = text[at];
  }
  return put;
}

std::size_t findStopPlainly(const char* from, std::size_t size, bool lineFeeds) {
  for (std::size_t at = 0; at < size; ++at) {
    if ((lineFeeds && from[at] == '\n') || from[at] == '\r' || from[at] == 0x1A) return at;
  }
  return size;
}

std::size_t takeLinePlainly(const char* from, std::size_t size, std::size_t room, char* line, std::size_t* length) {
  // The usual line ends within the first kLineWhole bytes, within what the
  // block holds and within the room of the line buffer, at its first stop.
  const std::size_t limit = std::min({platform::kLineWhole, size, room - 1});
  const std::size_t stop = findStopPlainly(from, limit, true);
  if (stop == limit) return 0;
  std::size_t used = 0;
  if (from[stop] == '\n') {
    used = stop + 1;
  } else if (from[stop] == '\r' && stop + 1 < size && from[stop + 1] == '\n') {
    used = stop + 2;
  } else {
    return 0;
  }
  for (std::size_t at = 0; at < stop; ++at) line[at] = from[at];
  line[stop] = '\n';
  line[stop + 1] = '\0';
  *length = stop + 1;
  return used;
}

void copyPastCachesPlainly(char* to, const char* from, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) to[at] = from[at];
}

}  // namespace veskor::testing
