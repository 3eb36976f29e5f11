// The keyboard during a wait.
#include "platform/keys.h"

#include "platform/errors.h"
#include "platform/system.h"

namespace veskor::platform {

namespace {

// What readKey hands out next: the key code after a 0, or a byte that
// keyWaiting has already taken from standard input.
int pendingKeys[2];
int pendingCount = 0;
bool inputEnded = false;

// The time within which the bytes of one terminal keystroke arrive.
constexpr int kEscapeSequenceMilliseconds = 40;

void pushKey(int key) { pendingKeys[pendingCount++] = key; }

int popKey() {
  const int key = pendingKeys[0];
  pendingKeys[0] = pendingKeys[1];
  --pendingCount;
  return key;
}

// Reads one byte of standard input, or -1 at its end.
int readInputByte() {
  unsigned char byte;
  const long got = retryInterrupted([&] { return system().read(kStandardInput, &byte, 1); });
  return got == 1 ? byte : -1;
}

void takeKeystroke() {
  const int first = readInputByte();
  if (first < 0) {
    inputEnded = true;
    return;
  }
  if (!system().keysAsSequences()) {
    pushKey(first);
    return;
  }
  TerminalKeyDecoder decoder;
  for (int byte = first; decoder.take(byte);) {
    if (!system().inputWaiting(kStandardInput, kEscapeSequenceMilliseconds)) {
      decoder.end();
      break;
    }
    byte = readInputByte();
  }
  for (int n = 0; n < decoder.count(); ++n) pushKey(decoder.key(n));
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
  if (pendingCount == 0 && !inputEnded && system().inputWaiting(kStandardInput, 0)) takeKeystroke();
  return pendingCount > 0;
}

int readKey() {
  while (pendingCount == 0) {
    takeKeystroke();
    if (inputEnded) return 0;
  }
  return popKey();
}

void resetKeys() {
  pendingCount = 0;
  inputEnded = false;
}

}  // namespace veskor::platform
