/* The floor under veskor's job: the same durable conversion of a listing,
 * with nothing of the DOS program's ways, as fast as plain C makes it.
 *
 * usage: floor [-t] LISTING     (LISTING in the current directory)
 *
 * Reads the listing in large blocks, lowercases it in place by the same
 * rules (the line input's chunks of at most 119 bytes, continuation lines
 * from four spaces, the date in columns 23 to 30 and the latch after the
 * first one, descriptions from column 34), writes the text to TMP1.$$$
 * beside it in whole 64 KiB multiples, gives it the listing's mode,
 * fdatasyncs it, links the listing to TMP2.$$$, renames that over the
 * backup LISTING.BAK (the listing's name from its first "." on replaced),
 * renames the text over the listing and fsyncs the directory. The
 * writeback of every 4 MiB is asked for as the writes go, so that the
 * final sync finds little left to do. With -t the writes go on a second
 * thread; without, reads and writes take turns.
 *
 * No text-mode translation: the listing must have CR LF line ends and no
 * Ctrl-Z, as the benchmark's listings do. Nothing is echoed, no busy wait,
 * no backup kept across runs, no checks beyond the system calls' own: a
 * failure ends the run with a message and status 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  kRead = 256 * 1024,    /* bytes read at a time */
  kAlign = 64 * 1024,    /* writes end on multiples of this in the file */
  kLine = 119,           /* the line input's longest chunk, line feed included */
  kLongestLine = kAlign, /* a longer line than this is refused */
  kBuffers = 4,          /* buffers in turn with the writer thread */
  kWriteback = 4 << 20,  /* the writeback asked for every this many bytes */
  kSlack = 16,           /* readable and writable bytes behind a buffer's text */
};

static void die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

typedef unsigned char Bytes __attribute__((vector_size(16)));

/* "A" to "Z" to lowercase in [p, end), 16 bytes at a time; the last step
 * stores the bytes past end back as they were (kSlack bytes behind every
 * buffer's text make that safe). */
static void lower(unsigned char* p, const unsigned char* end) {
  static const Bytes index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (; p < end; p += 16) {
    Bytes v;
    memcpy(&v, p, 16);
    Bytes inside = (Bytes)(v - 'A' < 26);
    if (end - p < 16) inside &= (Bytes)(index < (unsigned char)(end - p));
    v += inside & 0x20;
    memcpy(p, &v, 16);
  }
}

/* Asks for the writeback of what was written since the last time, every
 * kWriteback bytes. */
static void writeBack(int fd, off_t* asked, off_t total) {
  if (total - *asked < kWriteback) return;
  sync_file_range(fd, *asked, total - *asked, SYNC_FILE_RANGE_WRITE);
  *asked = total;
}

static int entrySeen = 0;

static int isDigit(const unsigned char* t, size_t n, size_t at) { return at < n && t[at] >= '0' && t[at] <= '9'; }

/* One chunk of a line: n bytes at t of which text are text, the rest the
 * CR LF (or nothing). The rules of one line input chunk. */
static void chunk(unsigned char* t, size_t n, size_t text) {
  if (n >= 4 && memcmp(t, "    ", 4) == 0) {
    if (entrySeen) lower(t, t + text);
    return;
  }
  if (!entrySeen) {
    if (!(text > 28 && t[25] == '-' && t[28] == '-' && isDigit(t, text, 23) && isDigit(t, text, 24) &&
          isDigit(t, text, 26) && isDigit(t, text, 27) && isDigit(t, text, 29) && isDigit(t, text, 30)))
      return;
    entrySeen = 1;
  }
  if (text > 34) lower(t + 34, t + text);
}

/* Converts the whole lines of [p, end) in place; returns the end of the
 * last whole line (the rest waits for more bytes), or end at the end of
 * the file (last). */
static unsigned char* convert(unsigned char* p, unsigned char* end, int last) {
  while (p < end) {
    unsigned char* lf = memchr(p, '\n', (size_t)(end - p));
    if (lf == NULL && !last) break;
    unsigned char* lineEnd = lf != NULL ? lf + 1 : end;
    /* The text as the line input sees it: without the CR, with the LF. */
    size_t text = (size_t)(lineEnd - p) - (lf != NULL ? 2 : 0);
    size_t logical = text + (lf != NULL ? 1 : 0);
    for (size_t at = 0; at < logical; at += kLine) {
      size_t n = logical - at < kLine ? logical - at : kLine;
      size_t t = text > at ? text - at : 0;
      chunk(p + at, n, t < n ? t : n);
    }
    p = lineEnd;
  }
  return p;
}

static void writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) die("write");
    p += put;
    n -= (size_t)put;
  }
}

static size_t readSome(int fd, unsigned char* p, size_t n) {
  for (;;) {
    ssize_t got = read(fd, p, n);
    if (got >= 0) return (size_t)got;
    if (errno != EINTR) die("read");
  }
}

/* One thread: read, convert, write, in turn, in one buffer. */
static void runAlone(int in, int out) {
  unsigned char* buffer = malloc(kAlign + kLongestLine + kRead + kSlack);
  off_t asked = 0, total = 0;
  if (buffer == NULL) die("malloc");
  size_t held = 0;      /* bytes at the buffer's start: converted, then not */
  size_t converted = 0; /* of those, the converted ones */
  for (;;) {
    size_t got = readSome(in, buffer + held, kRead);
    held += got;
    converted = (size_t)(convert(buffer + converted, buffer + held, got == 0) - buffer);
    if (got == 0) break;
    if (held - converted > kLongestLine) {
      errno = EINVAL;
      die("a line too long");
    }
    size_t whole = converted - converted % kAlign;
    writeAll(out, buffer, whole);
    total += (off_t)whole;
    writeBack(out, &asked, total);
    memmove(buffer, buffer + whole, held - whole);
    held -= whole;
    converted -= whole;
  }
  writeAll(out, buffer, held);
  free(buffer);
}

/* Two threads: this one reads and converts into buffers in turn, the
 * writer writes them. */
struct Ring {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  unsigned char* data[kBuffers];
  size_t size[kBuffers];
  unsigned long filled, written; /* buffers counted from the start */
  int done;
  int out;
};

static void* writer(void* context) {
  struct Ring* ring = context;
  off_t asked = 0, total = 0;
  for (unsigned long next = 0;; ++next) {
    pthread_mutex_lock(&ring->lock);
    while (ring->filled == next && !ring->done) pthread_cond_wait(&ring->changed, &ring->lock);
    int over = ring->filled == next;
    pthread_mutex_unlock(&ring->lock);
    if (over) return NULL;
    writeAll(ring->out, ring->data[next % kBuffers], ring->size[next % kBuffers]);
    total += (off_t)ring->size[next % kBuffers];
    writeBack(ring->out, &asked, total);
    pthread_mutex_lock(&ring->lock);
    ring->written = next + 1;
    pthread_cond_signal(&ring->changed);
    pthread_mutex_unlock(&ring->lock);
  }
}

static void runThreaded(int in, int out) {
  static struct Ring ring = {.lock = PTHREAD_MUTEX_INITIALIZER, .changed = PTHREAD_COND_INITIALIZER};
  ring.out = out;
  for (int i = 0; i < kBuffers; ++i) {
    ring.data[i] = malloc(kAlign + kLongestLine + kRead + kSlack);
    if (ring.data[i] == NULL) die("malloc");
  }
  pthread_t thread;
  if ((errno = pthread_create(&thread, NULL, writer, &ring)) != 0) die("pthread_create");
  size_t held = 0, converted = 0;
  for (unsigned long next = 0;; ++next) {
    unsigned char* buffer = ring.data[next % kBuffers];
    if (next > 0) {
      /* What the last buffer carried over: converted text short of a
       * whole multiple, and the line not yet whole. */
      const unsigned char* before = ring.data[(next - 1) % kBuffers];
      memcpy(buffer, before + ring.size[(next - 1) % kBuffers], held);
    }
    int last = 0;
    while (!last && held < kRead) {
      size_t got = readSome(in, buffer + held, kRead);
      held += got;
      last = got == 0;
    }
    converted = (size_t)(convert(buffer + converted, buffer + held, last) - buffer);
    if (held - converted > kLongestLine) {
      errno = EINVAL;
      die("a line too long");
    }
    size_t whole = last ? held : converted - converted % kAlign;
    /* The buffer that this one's slot held must be written before it is
     * filled again: waited for before the next turn of the ring. */
    pthread_mutex_lock(&ring.lock);
    ring.size[next % kBuffers] = whole;
    ring.filled = next + 1;
    pthread_cond_signal(&ring.changed);
    while (ring.filled - ring.written >= kBuffers) pthread_cond_wait(&ring.changed, &ring.lock);
    pthread_mutex_unlock(&ring.lock);
    held -= whole;
    converted -= whole;
    if (last) break;
  }
  pthread_mutex_lock(&ring.lock);
  ring.done = 1;
  pthread_cond_signal(&ring.changed);
  pthread_mutex_unlock(&ring.lock);
  pthread_join(thread, NULL);
  for (int i = 0; i < kBuffers; ++i) free(ring.data[i]);
}

int main(int argc, char** argv) {
  int threaded = argc > 2 && strcmp(argv[1], "-t") == 0;
  if (argc != 2 + threaded) {
    fprintf(stderr, "usage: floor [-t] LISTING\n");
    return 1;
  }
  const char* listing = argv[1 + threaded];
  char backup[4096];
  snprintf(backup, sizeof backup, "%.*s.BAK", (int)strcspn(listing, "."), listing);
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  if (dir < 0) die(".");
  int in = openat(dir, listing, O_RDONLY);
  if (in < 0) die(listing);
  struct stat status;
  if (fstat(in, &status) != 0) die(listing);
  int out = openat(dir, "TMP1.$$$", O_RDWR | O_CREAT | O_EXCL, 0600);
  if (out < 0) die("TMP1.$$$");
  if (threaded)
    runThreaded(in, out);
  else
    runAlone(in, out);
  if (fchmod(out, status.st_mode & 07777) != 0) die("fchmod");
  if (fdatasync(out) != 0) die("fdatasync");
  if (linkat(dir, listing, dir, "TMP2.$$$", 0) != 0) die("link");
  if (renameat(dir, "TMP2.$$$", dir, backup) != 0) die("rename to the backup");
  if (renameat(dir, "TMP1.$$$", dir, listing) != 0) die("rename to the listing");
  if (fsync(dir) != 0) die("fsync of the directory");
  return 0;
}
