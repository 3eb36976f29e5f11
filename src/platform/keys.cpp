// The keyboard during a wait.
//
//   pending keys    what keyWaiting took and readKey has not handed out
//   taking keys     takeKeystroke, and the pause that reads as bytes arrive
//   the decoder     TerminalKeyDecoder: one keystroke from its bytes
//   the interface   keyboardForWaiting, keyWaiting, readKey, pauseSeconds
#include "platform/keys.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace veskor::platform {

namespace {

// What readKey hands out next, oldest first: keystrokes already taken from
// standard input, a key code after its 0. A wait hands out one a step, 30
// at most, so keys past this room, which no wait would reach, are
// dropped.
constexpr int kPendingRoom = 64;
int pendingKeys[kPendingRoom];
int pendingFirst = 0;
int pendingCount = 0;
bool inputEnded = false;

// A byte from a terminal goes on with the keystroke that an ESC began only
// if it arrived within this time of the byte before it. A terminal writes
// the bytes of one key at once, and a person who types ESC and then
// another key is slower than that: the ESC is then the ESC key. The time
// runs from the previous byte rather than from the ESC because a slow
// line (a serial one, a remote session) lets a long sequence such as
// ESC [ 1 5 ; 5 ~ in byte by byte, which may take longer than 50 ms in all
// although no gap in it does.
constexpr long long kSequenceGapMilliseconds = 50;

// The keystroke from a terminal that has begun and not ended, and when
// its latest byte arrived.
TerminalKeyDecoder underWay;
bool keystrokeOpen = false;
long long latestByteAt = 0;

void pushKey(int key) {
  if (pendingCount == kPendingRoom) return;
  pendingKeys[(pendingFirst + pendingCount) % kPendingRoom] = key;
  ++pendingCount;
}

int popKey() {
  const int key = pendingKeys[pendingFirst];
  pendingFirst = (pendingFirst + 1) % kPendingRoom;
  --pendingCount;
  return key;
}

long long now() { return system().monotonicMilliseconds(); }

// Keys come from standard input unless it is a terminal in whose
// background the run is: a read there would stop the run (SIGTTIN), and
// what is typed is meant for the job in the foreground.
bool keysReachUs() { return !system().inBackground(kStandardInput); }

// Reads one byte of standard input, or -1 at its end.
int readInputByte() {
  unsigned char byte;
  const long got = retryInterrupted([&] { return system().read(kStandardInput, &byte, 1); });
  return got == 1 ? byte : -1;
}

void pushKeystroke() {
  keystrokeOpen = false;
  for (int n = 0; n < underWay.count(); ++n) pushKey(underWay.key(n));
}

// The keystroke under way ends with what has come: no byte came in time.
void endKeystroke() {
  if (!keystrokeOpen) return;
  underWay.end();
  pushKeystroke();
}

// Takes a byte from a terminal (-1: the end of the input) that arrived at
// the given time.
void takeTerminalByte(int byte, long long arrivedAt) {
  if (keystrokeOpen && arrivedAt - latestByteAt > kSequenceGapMilliseconds) endKeystroke();
  if (byte < 0) inputEnded = true;
  if (!keystrokeOpen) {
    if (byte < 0) return;
    underWay = TerminalKeyDecoder();
  }
  if (!underWay.take(byte)) {
    pushKeystroke();
    return;
  }
  keystrokeOpen = true;
  latestByteAt = arrivedAt;
}

// Reads a terminal's bytes until the keystroke under way has ended.
void completeKeystroke() {
  while (keystrokeOpen) {
    const long long waited = now() - latestByteAt;
    const int left = static_cast<int>(std::max(0LL, kSequenceGapMilliseconds - waited));
    if (!system().inputWaiting(kStandardInput, left)) {
      endKeystroke();
      return;
    }
    const long long arrivedAt = now();
    takeTerminalByte(readInputByte(), arrivedAt);
  }
}

// Takes the next keystroke, waiting for it: one byte, or from a terminal
// all the bytes of one key.
void takeKeystroke() {
  if (!system().keysAsSequences()) {
    const int first = readInputByte();
    if (first < 0) {
      inputEnded = true;
    } else {
      pushKey(first);
    }
    return;
  }
  if (!keystrokeOpen) {
    const int first = readInputByte();
    takeTerminalByte(first, now());
  }
  completeKeystroke();
}

}  // namespace

void TerminalKeyDecoder::done(int first, int second) {
  keys[0] = first;
  keys[1] = second;
  keyCount = second < 0 ? 1 : 2;
  state = State::kDone;
}

bool TerminalKeyDecoder::take(int byte) {
  switch (state) {
    case State::kStart:
      if (byte != kKeyEscape) {
        done(byte);
      } else {
        state = State::kEscape;
      }
      break;
    case State::kEscape:
      last = byte;
      if (byte == '[') {
        state = State::kControlSequence;
      } else if (byte == 'O') {
        state = State::kSingleShift;
      } else {
        done(0, byte < 0 ? 0 : byte);
      }
      break;
    case State::kControlSequence:
      // Parameters and intermediates up to the final byte.
      last = byte;
      if (byte < 0 || (byte >= 0x40 && byte <= 0x7E)) done(0, byte < 0 ? 0 : byte);
      break;
    case State::kSingleShift:
      done(0, byte < 0 ? 0 : byte);
      break;
    case State::kDone:
      break;
  }
  return state != State::kDone;
}

void TerminalKeyDecoder::end() {
  if (state == State::kEscape) {
    done(kKeyEscape);
  } else if (state == State::kControlSequence || state == State::kSingleShift) {
    done(0, last);
  }
}

void keyboardForWaiting(bool on) {
  if (system().isTerminal(kStandardInput)) system().keyboardRaw(on);
}

bool keyWaiting() {
  if (pendingCount == 0 && !inputEnded && keysReachUs() &&
      (keystrokeOpen || system().inputWaiting(kStandardInput, 0))) {
    takeKeystroke();
  }
  return pendingCount > 0;
}

int readKey() {
  while (pendingCount == 0) {
    if (inputEnded) return 0;
    takeKeystroke();
  }
  return popKey();
}

void pauseTakingKeys(int milliseconds) {
  if (!system().keysAsSequences() || !keysReachUs()) {
    system().sleepMilliseconds(milliseconds);
    return;
  }
  const long long end = now() + milliseconds;
  for (long long at = now(); at < end; at = now()) {
    const int left = static_cast<int>(end - at);
    if (inputEnded) {
      system().sleepMilliseconds(left);
      return;
    }
    if (system().inputWaiting(kStandardInput, left)) {
      const long long arrivedAt = now();
      takeTerminalByte(readInputByte(), arrivedAt);
    }
  }
}

void pauseSeconds(int seconds) {
  console().flush();
  pauseTakingKeys(seconds * 1000);
}

void resetKeys() {
  pendingFirst = 0;
  pendingCount = 0;
  inputEnded = false;
  keystrokeOpen = false;
}

}  // namespace veskor::platform
