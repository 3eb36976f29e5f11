// UpdateFile: construction with its busy wait, the buffered appends and
// the flushes.
#include "updater/update_file.h"

#include <cstring>

#include "platform/platform.h"

namespace veskor {

using platform::console;
using platform::kNoHandle;

UpdateFile::UpdateFile(const char* listingName, std::int16_t mode, const char* tempName)
    : writeEnabled(1), openMode(mode), srcHandle(kNoHandle), tmpHandle(kNoHandle), flushReport(0) {
  srcName[0] = '\0';
  tmpName[0] = '\0';
  if (!platform::copyName(srcName, listingName)) openingFailure(listingName);
  if (tempName != nullptr) {
    if (!platform::copyName(tmpName, tempName)) openingFailure(tempName);
  } else {
    tmpNameGenerated = true;
    if (!platform::uniqueTempName(tmpName)) openingFailure(tmpName);
  }

  std::int16_t busyCountdown = kBusySeconds;
  openWithRetry(Target::kListing, srcHandle, busyCountdown);
  if (srcHandle == kNoHandle) openingFailure(srcName);
  srcStream = attachStream(srcHandle);
  openWithRetry(Target::kTemp, tmpHandle, busyCountdown);
  if (tmpHandle == kNoHandle) openingFailure(tmpName);
  tmpStream = attachStream(tmpHandle);

  srcLength = platform::fileLength(srcHandle, &srcStatus);
  // A listing that cannot be measured (one past 2 GiB, too) is not
  // converted at all, rather than half.
  if (srcLength < 0) openingFailure(srcName);
  if (!platform::statusOf(tmpHandle, &tmpStatus)) openingFailure(tmpName);
  const std::uint16_t figure = platform::freeMemory();
  if (static_cast<std::int32_t>(figure) > srcLength) {
    bufSize = static_cast<std::uint16_t>(srcLength);
  } else {
    // A figure under 512 wraps to a size that the allocation refuses.
    bufSize = static_cast<std::uint16_t>(platform::freeMemory() - 512);
  }
  buf = static_cast<char*>(platform::allocate(bufSize));
  if (buf == nullptr) {
    console() << "\r\nError encountered allocating " << static_cast<long>(srcLength) << " bytes\a\n";
    platform::exitProcess(1);
  }
  std::memset(buf, 0, bufSize);
  bufPos = buf;
  bufFree = bufSize;
}

UpdateFile::~UpdateFile() {
  // The stream owns the listing's handle; closing it closes both.
  platform::closeStream(srcStream);
  if (tmpStream != nullptr) platform::closeStream(tmpStream);
  platform::release(buf);
}

platform::Handle UpdateFile::attemptOpen(Target target) {
  using platform::Sharing;
  if (target == Target::kListing) return platform::openShared(srcName, platform::kOpenRead, Sharing::kDenyNone);
  if (!tmpNameGenerated) {
    return platform::openShared(tmpName, platform::kOpenWrite | platform::kOpenCreate, Sharing::kDenyAll);
  }
  // A generated name is created exclusively; one that some other program
  // took since it was picked is passed over for the next.
  return platform::createTempFile("", tmpName);
}

void UpdateFile::openWithRetry(Target target, platform::Handle& handle, std::int16_t& countdown) {
  const char* name = target == Target::kListing ? srcName : tmpName;
  bool waited = false;
  while (handle == kNoHandle && openMode == kOpenWaiting) {
    handle = attemptOpen(target);
    // Only a refusal that can end by itself is waited for: one for want of
    // rights is reported at once, with the same error number 5.
    if (handle != kNoHandle || !platform::errorIsBusy()) break;
    // Single-key mode before the first message: a key typed as soon as
    // it shows must not be echoed.
    if (!waited) platform::keyboardForWaiting(true);
    waited = true;
    console() << "\r\n"
              << name << " busy, will retry for " << static_cast<int>(countdown) << " seconds      <ESC> to abort...";
    platform::pauseSeconds(1);
    if (countdown-- < 1) break;
    if (platform::keyWaiting() && platform::readKey() == platform::kKeyEscape) {
      console() << "\r\nProcess aborted\a\r\n";
      platform::exitProcess(1);
    }
  }
  if (waited) platform::keyboardForWaiting(false);
  // Nothing was tried: the failure must still end with an error status,
  // never with 0.
  if (openMode != kOpenWaiting && platform::errorNumber() == 0) platform::recordNothingTried();
}

platform::TextStream* UpdateFile::attachStream(platform::Handle handle) {
  platform::TextStream* stream = platform::attachStream(handle);
  if (stream == nullptr) {
    console() << "\nError attaching stream to file!\a\n";
    platform::exitProcess(1);
  }
  return stream;
}

void UpdateFile::openingFailure(const char* name) {
  console() << "\nError encountered opening file!\a\n";
  platform::errorDescription(name);
  platform::exitProcess(platform::errorNumber());
}

void UpdateFile::writeFailure() {
  console() << "\r\nError encountered writing data to " << tmpName;
  platform::exitProcess(1);
}

char* UpdateFile::readLine() {
  const long length = srcStream->getLine(lineBuf, kLineSize);
  if (length < 0) {
    lineLen = 0;
    lastText = nullptr;
    return nullptr;
  }
  lineLen = static_cast<std::size_t>(length);
  lastText = lineBuf;
  return lineBuf;
}

bool UpdateFile::readFailed() const { return srcStream->readFailed(); }

const char* UpdateFile::writeLine() { return append(lineBuf, lineLen, kLineSize); }

const char* UpdateFile::writeText(const char* text) {
  const std::size_t size = std::strlen(text);
  return append(text, size, size);
}

const char* UpdateFile::append(const char* text, std::size_t size, std::size_t readable) {
  if (size <= platform::kLineWhole && readable >= platform::kLineWhole && bufFree >= platform::kLineWhole) {
    // The usual line: it fits, and goes in as it lies in the line buffer
    // (copyLine); what that carries past the text is free space.
    platform::copyLine(bufPos, text);
  } else {
    // The listing may have grown since it was measured, and writeText
    // takes any text: what does not fit goes out first, what could never
    // fit goes straight to the file. The buffer is never overrun.
    if (size > bufFree) {
      flush();
      if (size > bufFree) {
        if (writeEnabled == 1 && !tmpStream->write(text, size)) writeFailure();
        lastText = text;
        return lastText;
      }
    }
    std::memcpy(bufPos, text, size);
  }
  lastText = text;
  bufPos += size;
  bufFree = static_cast<std::uint16_t>(bufFree - size);
  if (bufFree < kLineSize) {
    flush();
  } else {
    // The held text stays zero-terminated (flush leaves an empty one).
    *bufPos = '\0';
  }
  return lastText;
}

void UpdateFile::flush() {
  if (writeEnabled == 1 && bufFree < bufSize) {
    if (!tmpStream->write(buf, static_cast<std::size_t>(bufSize - bufFree))) writeFailure();
  }
  if (flushReport == 1) {
    console() << "\tBuffer flushed to " << tmpName << "  I/O Buffer size " << static_cast<unsigned>(bufSize) << "\r\n";
  }
  bufFree = bufSize;
  lastText = buf;
  bufPos = buf;
  // An empty buffer holds an empty text; what lies behind it is never read.
  buf[0] = '\0';
}

void UpdateFile::flushToDisk() {
  flush();
  if (tmpStream != nullptr && (!tmpStream->flush() || !platform::syncHandle(tmpHandle))) writeFailure();
}

void UpdateFile::copyAccessToTemp() { platform::copyOwnership(srcHandle, tmpHandle); }

void UpdateFile::discard() {
  platform::closeStream(tmpStream);
  tmpStream = nullptr;
  platform::deleteFile(tmpName);
}

void UpdateFile::copyRest() {
  std::size_t got = srcStream->readBlock(buf, bufSize);
  while (got > 0) {
    tmpStream->write(buf, got);
    got = srcStream->readBlock(buf, bufSize);
  }
}

void UpdateFile::showLine() { console().writeLine(lineBuf, lineLen, kLineSize); }

void UpdateFile::showBuffer() { console().write(buf, static_cast<std::size_t>(bufSize - bufFree)); }

std::int16_t UpdateFile::compareLineAt(const char* text, std::int16_t offset) const {
  std::size_t at = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  for (; *text != '\0'; ++text, ++at) {
    // The line's end counts as a zero byte, which no text byte matches.
    const unsigned char lineByte = at < lineLen ? static_cast<unsigned char>(lineBuf[at]) : 0;
    const unsigned char textByte = static_cast<unsigned char>(*text);
    if (textByte != lineByte) return static_cast<std::int16_t>(textByte - lineByte);
  }
  return 0;
}

}  // namespace veskor
