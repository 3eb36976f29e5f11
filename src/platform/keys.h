// The keyboard as a DOS program read it during a wait: a poll that leaves
// the keystroke waiting, a read without echo, and single-key mode for a
// terminal while the wait lasts.
//
// Owns the keys taken from standard input but not yet handed out, and the
// decoding of what a terminal sends for one key.
#pragma once

namespace veskor::platform {

inline constexpr int kKeyEscape = 27;

// Single-key mode for the keyboard (no line editing, no echo) while a wait
// reads keys; off puts the terminal back as it was.
void keyboardForWaiting(bool on);
// True while a keystroke waits, on standard input or taken from it during
// a pause; it stays there.
bool keyWaiting();
// The next keystroke's character code, 0 to 255, waiting for one. A key
// without a character code (an arrow, a function key) gives 0, then its
// key code at the next call.
int readKey();

// What the bytes of one keystroke from a terminal stand for. A terminal
// sends an arrow or function key as ESC and more bytes at once: ESC [
// parameters final-byte, ESC O letter, or ESC and one byte (Alt). Only an
// ESC that nothing follows is the ESC key. Pure: the caller feeds the bytes
// and says when no more came in time.
class TerminalKeyDecoder {
 public:
  // Takes the next byte of the keystroke, -1 for the end of the input;
  // true while the keystroke may go on.
  bool take(int byte);
  // No further byte came in time: the keystroke is what has come.
  void end();
  // The keystroke as DOS read it: one character code, or 0 and a key code.
  int count() const { return keyCount; }
  int key(int n) const { return keys[n]; }

 private:
  enum class State { kStart, kEscape, kControlSequence, kSingleShift, kDone };
  void done(int first, int second = -1);

  State state = State::kStart;
  int last = 0;  // the last byte of a sequence so far
  int keys[2] = {};
  int keyCount = 0;
};

// Lets that many milliseconds pass. When standard input is a terminal, the
// bytes typed meanwhile are read as they arrive, so that their times tell
// which of them make one key (see keys.cpp); the keystrokes then wait for
// keyWaiting and readKey. Otherwise nothing is read; nor from a terminal
// in whose background the run is, where keyWaiting finds no key either.
void pauseTakingKeys(int milliseconds);
// Returns after that many seconds, with the console written out first, so
// that whoever follows the output in a file or a pipe sees the countdown
// as it goes; keys typed on a terminal meanwhile are taken as they come.
void pauseSeconds(int seconds);

// No key pending, as at program start.
void resetKeys();

}  // namespace veskor::platform
