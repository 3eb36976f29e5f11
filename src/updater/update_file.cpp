// UpdateFile: construction with its busy wait, the buffered appends and
// the flushes.
//
//   opening the listing and the temporary file   the constructor, open,
//                                                attemptOpen (the busy wait)
//   the run's messages for failures              openingFailure, stepFailure,
//                                                writeFailure
//   the pass's writes and its flushes            dosWrite, passOver,
//                                                writeLineSlowly, flush,
//                                                flushToDisk
//   the end                                      copyAccessToTemp, closeSource,
//                                                removeTemp, the destructor
#include "updater/update_file.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/keys.h"
#include "platform/memory.h"
#include "platform/system.h"

namespace veskor {

using platform::console;
using platform::kNoHandle;

namespace {

// Closes a file of the record: its stream where it has one, which owns the
// handle and closes both, else the handle alone.
void closeFile(platform::TextStream*& stream, platform::Handle& handle) {
  if (stream != nullptr) {
    platform::closeStream(stream);
  } else if (handle != kNoHandle) {
    platform::closeHandle(handle);
  }
  stream = nullptr;
  handle = kNoHandle;
}

}  // namespace

UpdateFile::UpdateFile(const char* listingName, const platform::Place& listing, platform::Handle tempDir)
    : tmpDir(tempDir) {
  srcName[0] = '\0';
  tmpName[0] = '\0';
  if (!platform::copyName(srcName, listingName)) {
    openingFailure(listingName);
    return;
  }
  if (!open(listing)) return;
  srcLength = platform::lengthOf(srcStatus);
  platform::watchMappedWrites(srcHandle);
  // A listing that cannot be measured (one past 2 GiB, too) is not
  // converted at all, rather than half.
  if (srcLength < 0) {
    openingFailure(srcName);
    return;
  }
  tmpStream->expectOutput(static_cast<std::uint64_t>(srcLength));
  const std::uint16_t figure = platform::freeMemory();
  if (static_cast<std::int32_t>(figure) > srcLength) {
    bufSize = static_cast<std::uint16_t>(srcLength);
  } else {
    // A figure under 512 wraps to a size that the allocation refuses.
    bufSize = static_cast<std::uint16_t>(figure - 512);
  }
  // The DOS program's output buffer: whether it can be had decides
  // whether the run goes on. Its text goes straight into the temporary
  // file's stream, in text mode, and only its size still counts.
  void* buffer = platform::allocate(bufSize);
  if (buffer == nullptr) {
    console() << "\r\nError encountered allocating " << static_cast<long>(srcLength) << " bytes\a\n";
    char bytes[24];
    std::snprintf(bytes, sizeof bytes, "%ld", static_cast<long>(srcLength));
    if (srcLength == 0) {
      platform::reportWhy(srcName, "listing is empty");
    } else {
      platform::reportWhy(srcName, {"too little memory for an output buffer of ", bytes, " bytes"});
    }
    failure = 1;
    return;
  }
  platform::release(buffer);
  bufFree = bufSize;
}

bool UpdateFile::open(const platform::Place& listing) {
  std::int16_t busyCountdown = kBusySeconds;
  openWithRetry(Target::kListing, listing, srcHandle, busyCountdown);
  if (failure != 0) return false;
  if (srcHandle == kNoHandle) {
    openingFailure(srcName);
    return false;
  }
  srcStream = attachStream(srcHandle, platform::StreamUse::kReading);
  if (srcStream == nullptr) return false;
  openWithRetry(Target::kTemp, listing, tmpHandle, busyCountdown);
  if (failure != 0) return false;
  if (tmpHandle == kNoHandle) {
    openingFailure(tmpName);
    return false;
  }
  tmpStream = attachStream(tmpHandle, platform::StreamUse::kWriting);
  if (tmpStream == nullptr) return false;
  // Text that needs no translation is converted where it is read.
  platform::readInPlace(srcStream, tmpStream);
  // The listing's owner and group, while the file is new and empty. One
  // that cannot be given away would take the listing from its owner: only
  // a user who may write the listing anyway may do that.
  switch (platform::copyOwner(srcStatus, tmpHandle)) {
    case platform::OwnerCopy::kKept:
      return true;
    case platform::OwnerCopy::kNotKept:
      if (platform::mayWriteFile(listing.dir, listing.name)) return true;
      openingFailure(srcName);
      return false;
    case platform::OwnerCopy::kFailed:
      break;
  }
  stepFailure("copying owner to");
  return false;
}

UpdateFile::~UpdateFile() {
  // What is left now is left on purpose.
  platform::system().removeOnSignal(platform::kHere, nullptr, nullptr);
  console().endHold();
  closeSource();
  closeFile(tmpStream, tmpHandle);
}

platform::Handle UpdateFile::attemptOpen(Target target, const platform::Place& listing) {
  if (target == Target::kListing) {
    // The name was found not to be a link; one put there since is not followed.
    return platform::openShared(listing.dir, listing.name, platform::kOpenRead | platform::kOpenNoFollow,
                                platform::Sharing::kDenyNone, &srcStatus);
  }
  // Created exclusively; a name that some other program took since it was
  // picked is passed over for the next. What the file is is taken at its
  // open: only that file is ever removed or renamed under its name, and a
  // run ended by a signal leaves nothing behind either.
  return platform::createTempFile(tmpDir, tmpName, &tmpStatus);
}

void UpdateFile::openWithRetry(Target target, const platform::Place& listing, platform::Handle& handle,
                               std::int16_t& countdown) {
  const char* name = target == Target::kListing ? srcName : tmpName;
  bool waited = false;
  while (handle == kNoHandle) {
    handle = attemptOpen(target, listing);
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
      platform::reportWhy(srcName, "aborted with ESC during the busy wait");
      failure = 1;
      abortedByKey = true;
      break;
    }
  }
  if (waited) platform::keyboardForWaiting(false);
}

platform::TextStream* UpdateFile::attachStream(platform::Handle handle, platform::StreamUse use) {
  platform::TextStream* stream = platform::attachStream(handle, use);
  if (stream == nullptr) {
    console() << "\nError attaching stream to file!\a\n";
    platform::reportWhy(srcName, "no memory for a file's buffers");
    failure = 1;
  }
  return stream;
}

int reportOpeningFailure(const char* name, const char* listing, const char* why) {
  console() << "\nError encountered opening file!\a\n";
  platform::errorDescription(name);
  if (why == nullptr) why = platform::errorText();
  if (listing == nullptr || std::strcmp(listing, name) == 0) {
    platform::reportWhy(name, why);
  } else {
    platform::reportWhy(listing, {name, ": ", why});
  }
  // An error that has no number of its own must still end in failure.
  return platform::errorNumber() != 0 ? platform::errorNumber() : platform::kErrorOther;
}

void UpdateFile::openingFailure(const char* name) {
  // A refusal that can end by itself, at the end of the wait: the error
  // number is a refusal's, as for want of rights, but the reason is not.
  char busy[64];
  std::snprintf(busy, sizeof busy, "busy: held by another process for %d seconds", static_cast<int>(kBusySeconds));
  // A name too long to be kept is the listing's own.
  const char* listing = srcName[0] != '\0' ? srcName : name;
  failure = reportOpeningFailure(name, listing, platform::errorIsBusy() ? busy : nullptr);
}

void UpdateFile::stepFailure(const char* step) {
  console() << "\r\nError encountered " << step << " " << tmpName << "\a\n";
  platform::errorDescription(tmpName);
  platform::reportWhy(srcName, {step, " ", tmpName, ": ", platform::errorText()});
  failure = 1;
}

void UpdateFile::writeFailure() {
  if (failure != 0) return;
  // What was shown after the writes that failed goes, as the DOS program
  // never showed it.
  console().endHold();
  console() << "\r\nError encountered writing data to " << tmpName;
  platform::reportWhy(srcName, {"writing data to ", tmpName, ": ", platform::errorText()});
  failure = 1;
}

bool UpdateFile::dosWrite(std::uint64_t through) {
  // The DOS stream wrote its whole 512-byte buffers here, and a full disk
  // showed at this write; the file now gets them later, in blocks.
  if (tmpStream->refusedBefore(through)) {
    writeFailure();
    return false;
  }
  // What the program shows from now on, it showed after this write.
  console().holdUntil(*tmpStream, through);
  lastWrite = through;
  return true;
}

bool UpdateFile::passOver() {
  lineLen = 0;
  // The pass is over: the writes that the DOS program made during it are
  // made now, and if one of them failed, the run fails here, as it did.
  tmpStream->drain();
  if (tmpStream->refusedBefore(lastWrite)) writeFailure();
  return false;
}

bool UpdateFile::readFailed() const { return srcStream->readFailed(); }

void UpdateFile::writeLineSlowly() {
  // The listing may have grown since it was measured: what does not fit
  // goes out first, what could never fit goes straight to the file.
  flush();
  if (failure != 0) return;
  tmpStream->putRoom(lineLen);
  if (lineLen > bufFree) {
    dosWrite(wholeBuffers(tmpStream->put()));
    return;
  }
  bufFree = static_cast<std::uint16_t>(bufFree - lineLen);
  if (bufFree < kLineSize) flush();
}

void UpdateFile::flush() {
  // After a failure nothing more is written or reported.
  if (failure != 0) return;
  if (bufFree < bufSize && !dosWrite(wholeBuffers(tmpStream->put()))) return;
  if (flushReport == 1) {
    console() << "\tBuffer flushed to " << tmpName << "  I/O Buffer size " << static_cast<unsigned>(bufSize) << "\r\n";
  }
  bufFree = bufSize;
}

bool UpdateFile::flushToDisk() {
  flush();
  // The close of the DOS stream wrote the rest.
  if (failure == 0 && (!tmpStream->flush() || !platform::syncHandle(tmpHandle))) writeFailure();
  console().endHold();
  return failure == 0;
}

bool UpdateFile::copyAccessToTemp() {
  if (!platform::copyPermissions(srcHandle, tmpHandle)) {
    stepFailure("copying permissions to");
  } else if (!platform::copyAttributes(srcHandle, tmpHandle)) {
    stepFailure("copying attributes to");
  }
  return failure == 0;
}

void UpdateFile::closeSource() { closeFile(srcStream, srcHandle); }

void UpdateFile::removeTemp() {
  if (tmpHandle != kNoHandle) platform::deleteIfOurs(tmpDir, tmpName, tmpStatus);
}

}  // namespace veskor
