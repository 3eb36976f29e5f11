// UpdateFile: the listing, read line by line, paired with the temporary
// file that receives the converted text through one large output buffer.
//
// Construction opens both files (waiting while either is busy), gives the
// new temporary file the listing's owner and group, measures the listing
// and allocates the buffer. A failure there, or in a later write, prints
// its message and leaves the record failed: it reads no more lines and
// says with which exit status the run ends. The record owns both streams,
// their handles and the buffer; destruction closes and frees them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/line_vectors.h"
#include "platform/system.h"
#include "platform/text_stream.h"

namespace veskor {

// The failure of an open, as the DOS program reported it: its message,
// then the error's description for name on standard error; and there the
// line that says why listing (name, when null) failed: the file that
// failed, where it is another, and why (the error's text, unless given).
// Returns the exit status it gives: the error number, or kErrorOther
// where the error has none.
int reportOpeningFailure(const char* name, const char* listing = nullptr, const char* why = nullptr);

class UpdateFile {
 public:
  // The line buffer's capacity; an append that leaves less room than this
  // flushes at once, so the next line always fits.
  static constexpr std::size_t kLineSize = platform::TextStream::kLineRoom;
  // Seconds a construction waits for busy files, both of them together.
  static constexpr std::int16_t kBusySeconds = 30;

  // listingName: the listing's name as typed, for the messages; listing:
  // where it lies. The temporary file is made in the directory tempDir.
  UpdateFile(const char* listingName, const platform::Place& listing, platform::Handle tempDir);
  ~UpdateFile();
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;

  // 0 while nothing has failed; otherwise the exit status of the failure,
  // whose message has been printed.
  int status() const { return failure; }
  // True when the failure was ESC pressed during a wait.
  bool aborted() const { return abortedByKey; }

  const char* sourceName() const { return srcName; }
  const char* tempName() const { return tmpName; }
  // The current line; a zero byte read from the listing is text like any
  // other and is carried through. It lies where the temporary file's
  // output goes on, in the line room of its stream, which is the line
  // buffer: there it is converted, and from there appended.
  platform::PaddedLine line() { return platform::PaddedLine::inRoom(tmpStream->lineRoom(), lineLen); }
  std::int32_t sourceLength() const { return srcLength; }
  // The open files, and what they were when measured after their opens:
  // what the replacement checks the names against.
  platform::Handle sourceHandle() const { return srcHandle; }
  platform::Handle tempHandle() const { return tmpHandle; }
  const platform::FileStatus& sourceStatus() const { return srcStatus; }
  const platform::FileStatus& tempStatus() const { return tmpStatus; }

  // The next line into the line buffer: at most 119 bytes, up to and
  // including a line feed. False at the end of the listing, after a read
  // failure and after any failure of the record.
  [[gnu::always_inline]] bool readLine() {
    if (failure != 0) return false;
    const long length = srcStream->getLine(tmpStream->lineRoom(), kLineSize);
    if (length < 0) return passOver();
    lineLen = static_cast<std::size_t>(length);
    return true;
  }
  // True when the listing could not be read to its end.
  bool readFailed() const;
  // Appends the current line to the output buffer, which is flushed when
  // fewer than kLineSize bytes of it stay free.
  void writeLine() {
    // The usual line: it fits, and goes in where it lies.
    if (lineLen <= bufFree) {
      tmpStream->putRoom(lineLen);
      bufFree = static_cast<std::uint16_t>(bufFree - lineLen);
      if (bufFree < kLineSize) flush();
      return;
    }
    writeLineSlowly();
  }
  // Writes the held text to the temporary file and empties the buffer.
  void flush();
  // flush, then everything the temporary file's stream holds, then the
  // file's data to disk: afterwards the converted text is safe. False
  // (the record failed) when it is not.
  bool flushToDisk();
  // Gives the temporary file the listing's permissions, ACL and extended
  // attributes, through the open handles, so that they are the very files
  // read and written. False (the record failed) on an error other than
  // "not permitted" or "not supported".
  bool copyAccessToTemp();
  // Closes the listing before destruction does.
  void closeSource();
  // Removes the temporary file while its name still stands for the file
  // this record made, and nothing another program put under the name.
  void removeTemp();
  void reportFlushes() { flushReport = 1; }

 private:
  enum class Target { kListing, kTemp };

  // The construction steps after the opens; false once one failed.
  bool open(const platform::Place& listing);
  platform::Handle attemptOpen(Target target, const platform::Place& listing);
  void openWithRetry(Target target, const platform::Place& listing, platform::Handle& handle, std::int16_t& countdown);
  // A text stream on an open handle; null, with the record failed, when
  // none is left.
  platform::TextStream* attachStream(platform::Handle handle, platform::StreamUse use);
  void openingFailure(const char* name);
  void stepFailure(const char* step);
  void writeFailure();
  // readLine at the end of the listing or after a read failure: false.
  [[gnu::noinline]] bool passOver();
  // writeLine for a line that does not fit.
  [[gnu::noinline]] void writeLineSlowly();
  // A write of the DOS program's stream, of every byte up to through:
  // false (the record failed) when the file refused one of them.
  bool dosWrite(std::uint64_t through);
  // What the DOS stream's write of whole 512-byte buffers took of output
  // that has come to put bytes.
  static std::uint64_t wholeBuffers(std::uint64_t put) { return put - put % 512; }

  int failure = 0;
  bool abortedByKey = false;
  platform::Handle srcHandle = platform::kNoHandle;
  platform::Handle tmpHandle = platform::kNoHandle;
  platform::Handle tmpDir;  // where the temporary file lies
  platform::TextStream* srcStream = nullptr;
  platform::TextStream* tmpStream = nullptr;
  char srcName[platform::kNameSize];
  std::int32_t srcLength = 0;
  platform::FileStatus srcStatus;
  platform::FileStatus tmpStatus;
  std::uint16_t bufSize = 0;
  std::uint16_t bufFree = 0;    // of bufSize, in the bytes of the line input
  std::uint64_t lastWrite = 0;  // the bytes up to which the last DOS write went
  std::size_t lineLen = 0;
  char tmpName[platform::kNameSize];
  std::int16_t flushReport = 0;  // 1: a report line after every flush
};

}  // namespace veskor
