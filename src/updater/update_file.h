// UpdateFile: the listing, read line by line, paired with the temporary
// file that receives the converted text through one large output buffer.
//
// Construction opens both files (waiting while either is busy), measures
// the listing and allocates the buffer, or ends the process with a
// message: a constructed record always has everything open. The record
// owns both streams and the buffer; destruction closes and frees them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace veskor {

class UpdateFile {
 public:
  // The line buffer's capacity; an append that leaves less room than this
  // flushes at once, so the next line always fits.
  static constexpr std::size_t kLineSize = 120;
  // Open mode 1: open both files, waiting while one is busy.
  static constexpr std::int16_t kOpenWaiting = 1;
  // Seconds a construction waits for busy files, both of them together.
  static constexpr std::int16_t kBusySeconds = 30;

  // tempName null: the platform picks a unique name in the current directory.
  UpdateFile(const char* listingName, std::int16_t openMode, const char* tempName);
  ~UpdateFile();
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;

  const char* sourceName() const { return srcName; }
  const char* tempName() const { return tmpName; }
  char* line() { return lineBuf; }
  // Bytes of the current line: a zero byte read from the listing is text
  // like any other and is carried through.
  std::size_t lineLength() const { return lineLen; }
  char* buffer() { return buf; }
  std::int32_t sourceLength() const { return srcLength; }
  // The listing as it was measured after its open, and the temporary file
  // as created: what the replacement checks the names against.
  const platform::FileStatus& sourceStatus() const { return srcStatus; }
  const platform::FileStatus& tempStatus() const { return tmpStatus; }
  std::uint16_t bufferSize() const { return bufSize; }
  std::uint16_t bufferFree() const { return bufFree; }

  // The next line into lineBuf: at most 119 bytes, up to and including a
  // line feed. Null at the end of the listing and after a read failure.
  char* readLine();
  // True when the listing could not be read to its end.
  bool readFailed() const;
  const char* writeLine();
  const char* writeText(const char* text);
  // Writes the held text to the temporary file and empties the buffer.
  void flush();
  // flush, then everything the temporary file's stream holds, then the
  // file's data to disk: afterwards the converted text is safe.
  void flushToDisk();
  // Gives the temporary file the listing's owner, group, permissions, ACL
  // and extended attributes, through the open handles, so that they are
  // the very files read and written.
  void copyAccessToTemp();
  void discard();
  void copyRest();
  void showLine();
  void showBuffer();
  void reportFlushes() { flushReport = 1; }
  std::int16_t compareLineAt(const char* text, std::int16_t offset) const;

 private:
  enum class Target { kListing, kTemp };

  platform::Handle attemptOpen(Target target);
  void openWithRetry(Target target, platform::Handle& handle, std::int16_t& countdown);
  [[noreturn]] void openingFailure(const char* name);
  // A text stream on an open handle; ends the process when none is left.
  static platform::TextStream* attachStream(platform::Handle handle);
  [[noreturn]] void writeFailure();
  // readable: the bytes from text on that may be read, at least size.
  const char* append(const char* text, std::size_t size, std::size_t readable);

  std::int16_t writeEnabled;  // flush writes only while this is 1
  std::int16_t openMode;      // as given to construction
  platform::Handle srcHandle;
  platform::Handle tmpHandle;
  platform::TextStream* srcStream = nullptr;
  platform::TextStream* tmpStream = nullptr;  // null after discard
  char srcName[platform::kNameSize];
  std::int32_t srcLength = 0;
  platform::FileStatus srcStatus;
  platform::FileStatus tmpStatus;
  std::uint16_t bufSize = 0;
  std::uint16_t bufFree = 0;
  char* buf = nullptr;
  char* bufPos = nullptr;
  const char* lastText = nullptr;  // the text last read or appended
  char lineBuf[kLineSize];
  std::size_t lineLen = 0;
  char tmpName[platform::kNameSize];
  bool tmpNameGenerated = false;  // a generated name moves on when taken
  std::int16_t flushReport;       // 1: a report line after every flush
};

}  // namespace veskor
