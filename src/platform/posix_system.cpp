// The real System: Linux system calls, and what their failures mean here.
// Policy (retries, error numbers, text mode) lives in the layer above;
// this file makes the calls and knows Linux's ways with them.
//
//   the terminal and the signals   savedTerminal, Doomed, onSignal, handle
//   locks of other programs        writeLocked: POSIX and OFD write locks
//   opens and file status          toOpenFlags, describe (statx)
//   access of a copy               narrowestMode, keepOldOwners (libacl),
//                                  the attribute buffers
//   PosixSystem                    the calls, in the order of System
//   host                           what Linux's failures mean
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/errors.h"
#include "platform/system.h"

namespace veskor::platform {

namespace {

// The terminal settings from before keyboardRaw(true), kept so that every
// way out of the program (exit, or one of the signals below) can put them
// back; an operator must never be left with a terminal that does not echo.
struct termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;

// The signals that end a run as they end any program, once the run has
// cleaned up after itself, and SIGTSTP, which stops it during a wait.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary file that one of those signals removes, while its name
// still stands for it: set from its creation until the names change.
struct Doomed {
  volatile sig_atomic_t armed = 0;
  int dir = AT_FDCWD;
  char name[kNameSize];
  dev_t device = 0;
  ino_t identity = 0;
};
Doomed doomed;

// The thread of startThread, while there is one.
pthread_t thread;
bool threadRunning = false;
void (*threadWork)(void*) = nullptr;
void* threadContext = nullptr;

void* runThread(void*) {
  threadWork(threadContext);
  return nullptr;
}

// True when fd is a terminal whose foreground process group is not this
// process's: a job in the background, which leaves the terminal's modes
// alone, since setting them would stop it (SIGTTOU). Async-signal-safe.
bool backgroundOfTerminal(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

// Puts the terminal's settings back as they were, unless the process has
// meanwhile gone to the background, where the foreground job's are in
// force.
void restoreTerminal() {
  if (!backgroundOfTerminal(STDIN_FILENO)) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void makeRaw() {
  if (backgroundOfTerminal(STDIN_FILENO)) return;
  struct termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void onSignal(int signalNumber) {
  const int savedErrno = errno;
  if (signalNumber != SIGTSTP && doomed.armed != 0) {
    // Only what is async-signal-safe: a look at the name, and its removal.
    struct stat found;
    if (::fstatat(doomed.dir, doomed.name, &found, AT_SYMLINK_NOFOLLOW) == 0 && found.st_dev == doomed.device &&
        found.st_ino == doomed.identity) {
      ::unlinkat(doomed.dir, doomed.name, 0);
    }
    doomed.armed = 0;
  }
  if (terminalChanged != 0) restoreTerminal();
  // Let the signal do what it would have done: default action, then raise
  // it again. Only SIGTSTP comes back here, when the job is continued.
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signalNumber);
  // Continued after a stop: the wait goes on, in single-key mode again.
  struct sigaction ours = {};
  ours.sa_handler = onSignal;
  sigemptyset(&ours.sa_mask);
  sigaction(signalNumber, &ours, nullptr);
  if (terminalChanged != 0) makeRaw();
  errno = savedErrno;
}

// True when another program holds a write lock on some part of the file:
// a POSIX (fcntl, lockf) or open file description lock, as BBS software
// and DOS emulators take them. Read locks share the file as deny none
// does. Asked, never taken: this process holds no such lock itself.
bool writeLocked(int fd) {
  struct flock probe = {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file, however long
  // A filesystem that keeps no such locks has none to report.
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void handle(int signalNumber, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // One ending signal at a time: the clean-up runs once.
  for (const int ending : kEndingSignals) sigaddset(&action.sa_mask, ending);
  sigaction(signalNumber, &action, nullptr);
}

int toOpenFlags(unsigned flags) {
  int result = O_CLOEXEC | O_NOCTTY;
  if ((flags & kOpenNoFollow) != 0) result |= O_NOFOLLOW;
  if ((flags & kOpenDirectory) != 0) result |= O_DIRECTORY;
  if ((flags & kOpenLook) != 0) return result | O_PATH;
  if ((flags & kOpenDirectory) != 0) return result | O_RDONLY;
  // Reading is non-blocking, so that a FIFO named as a file is refused by
  // the caller instead of hanging the open.
  if ((flags & kOpenReadWrite) != 0) {
    result |= O_RDWR;
  } else {
    result |= (flags & kOpenWrite) != 0 ? O_WRONLY : O_RDONLY | O_NONBLOCK;
  }
  if ((flags & kOpenCreate) != 0) result |= O_CREAT;
  if ((flags & kOpenExclusive) != 0) result |= O_EXCL | O_NOFOLLOW;
  if ((flags & kOpenTruncate) != 0) result |= O_TRUNC;
  return result;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymbolicLink;
  return FileType::kOther;
}

// What statx(2) tells of the file at dirFd and path, or of dirFd itself
// when path is empty. Beside what stat(2) tells, the mount the file was
// reached through: a rename from one mount to another fails even on one
// filesystem (a bind mount), so the replacement must know of it.
int describe(int dirFd, const char* path, int flags, FileStatus* info) {
  struct statx found;
  if (::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &found) != 0) return -1;
  info->type = typeOf(found.stx_mode);
  info->device = makedev(found.stx_dev_major, found.stx_dev_minor);
  info->identity = found.stx_ino;
  info->size = static_cast<std::int64_t>(found.stx_size);
  info->permissions = found.stx_mode & 07777;
  info->owner = found.stx_uid;
  info->group = found.stx_gid;
  info->modified = found.stx_mtime.tv_sec * 1000000000LL + found.stx_mtime.tv_nsec;
  info->changed = found.stx_ctime.tv_sec * 1000000000LL + found.stx_ctime.tv_nsec;
  // Older kernels leave it out: every name then counts as on one mount.
  info->mount = (found.stx_mask & STATX_MNT_ID) != 0 ? found.stx_mnt_id : 0;
  info->links = found.stx_nlink;
  return 0;
}

// The read, write and execute bits of one ACL entry's permission set.
mode_t permissionBits(acl_entry_t entry) {
  acl_permset_t permissions;
  if (acl_get_permset(entry, &permissions) != 0) return 0;
  return (acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0) |
         (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0);
}

// The mode bits that give nobody more than the file with the ACL acl
// (null: none) and the mode gives. With an ACL the group bits of the mode
// are its mask, which can be more than the owning group's own entry;
// without the named entries that the mask bounds, the group bits are what
// the owning group may really do.
mode_t narrowestMode(acl_t acl, mode_t mode) {
  if (acl == nullptr) return mode;
  mode_t group = (mode >> 3) & 7;
  mode_t mask = 7;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_GROUP_OBJ) group = permissionBits(entry);
    if (tag == ACL_MASK) mask = permissionBits(entry);
  }
  return (mode & ~static_cast<mode_t>(S_IRWXG)) | ((group & mask) << 3);
}

// The permission set of one ACL entry from rwx bits.
void setBits(acl_entry_t entry, mode_t bits) {
  acl_permset_t permissions;
  if (acl_get_permset(entry, &permissions) != 0) return;
  acl_clear_perms(permissions);
  if ((bits & 4) != 0) acl_add_perm(permissions, ACL_READ);
  if ((bits & 2) != 0) acl_add_perm(permissions, ACL_WRITE);
  if ((bits & 1) != 0) acl_add_perm(permissions, ACL_EXECUTE);
  acl_set_permset(entry, permissions);
}

// The entry of a tag (and, for named entries, of an id), or a new one.
acl_entry_t entryFor(acl_t* acl, acl_tag_t wanted, id_t id) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted) continue;
    if (tag != ACL_USER && tag != ACL_GROUP) return entry;
    void* qualifier = acl_get_qualifier(entry);
    const bool same = qualifier != nullptr && *static_cast<id_t*>(qualifier) == id;
    acl_free(qualifier);
    if (same) return entry;
  }
  if (acl_create_entry(acl, &entry) != 0) return nullptr;
  acl_set_tag_type(entry, wanted);
  if (wanted == ACL_USER || wanted == ACL_GROUP) acl_set_qualifier(entry, &id);
  return entry;
}

// The source's ACL made into the one for a copy whose owner or group could
// not be made the source's: the old owner and the old group keep what they
// could do, as named entries, and the copy's own group gets only what
// others got, since it is some other group. Existing named entries keep
// their effective access: each is cut to the old mask before the mask is
// worked out anew. 0, or -1 when the ACL could not be made.
int keepOldOwners(acl_t* acl, const struct stat& from, bool ownerKept, bool groupKept) {
  mode_t mask = 7;
  mode_t owner = (from.st_mode >> 6) & 7;
  mode_t group = (from.st_mode >> 3) & 7;
  mode_t other = from.st_mode & 7;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) mask = permissionBits(entry);
  }
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_USER_OBJ) owner = permissionBits(entry);
    if (tag == ACL_OTHER) other = permissionBits(entry);
    if (tag == ACL_GROUP_OBJ) group = permissionBits(entry) & mask;
    if (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_GROUP_OBJ) setBits(entry, permissionBits(entry) & mask);
  }
  if (!ownerKept) {
    acl_entry_t oldOwner = entryFor(acl, ACL_USER, from.st_uid);
    if (oldOwner == nullptr) return -1;
    setBits(oldOwner, owner);
  }
  if (!groupKept) {
    acl_entry_t oldGroup = entryFor(acl, ACL_GROUP, from.st_gid);
    acl_entry_t ownGroup = entryFor(acl, ACL_GROUP_OBJ, 0);
    if (oldGroup == nullptr || ownGroup == nullptr) return -1;
    setBits(oldGroup, permissionBits(oldGroup) | group);
    setBits(ownGroup, other);
  }
  return acl_calc_mask(acl);
}

// ACLs refused because the filesystem or the kernel keeps none. ENOTSUP
// and EOPNOTSUPP are one value on Linux.
bool noAclsHere(int error) { return error == ENOTSUP || error == ENOSYS; }

// The extended attributes of a file, listed once, and the value of one:
// as large as Linux lets either be (XATTR_LIST_MAX, XATTR_SIZE_MAX).
constexpr std::size_t kAttributesMax = 65536;
char attributeNames[kAttributesMax];
char attributeValue[kAttributesMax];

// The groups of user as the user database gives them, its own group
// first, in groups (room for most of them): how many there are, none for
// a user that the database does not know. Fills no more than most.
int groupsOf(unsigned user, gid_t* groups, int most) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char text[4096];
  if (getpwuid_r(user, &entry, text, sizeof text, &found) != 0 || found == nullptr) return 0;
  int count = most;
  if (getgrouplist(found->pw_name, found->pw_gid, groups, &count) < 0) count = most;
  return count;
}

// The access that the ACL acl of a file owned by owner and group gives
// user, a member of groups: the rwx bits, as the kernel works them out.
mode_t accessOf(acl_t acl, uid_t owner, gid_t group, unsigned user, const gid_t* groups, int count) {
  const auto member = [&](gid_t id) { return std::find(groups, groups + count, id) != groups + count; };
  mode_t mask = 7;
  mode_t other = 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_MASK) mask = permissionBits(entry);
    if (tag == ACL_OTHER) other = permissionBits(entry);
  }
  bool inGroup = false;
  mode_t groupAccess = 0;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_USER_OBJ && user == owner) return permissionBits(entry);
    id_t id = tag == ACL_GROUP_OBJ ? group : 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) continue;
      id = *static_cast<id_t*>(qualifier);
      acl_free(qualifier);
    }
    if (tag == ACL_USER && id == user && user != owner) return permissionBits(entry) & mask;
    if ((tag == ACL_GROUP_OBJ || tag == ACL_GROUP) && member(id)) {
      inGroup = true;
      // Of the entries of the user's groups, one that grants all that is
      // asked is enough; the asking here is for write and search.
      const mode_t granted = permissionBits(entry) & mask;
      if ((granted & 3) == 3) groupAccess = granted;
    }
  }
  return inGroup ? groupAccess : other;
}

class PosixSystem final : public System {
 public:
  int open(int dir, const char* path, unsigned flags, Sharing sharing) override {
    const int fd = ::openat(dir, path, toOpenFlags(flags), 0600);
    if (fd < 0 || (flags & (kOpenDirectory | kOpenLook)) != 0) return fd;
    const int locked =
        retryInterrupted([&] { return ::flock(fd, (sharing == Sharing::kDenyNone ? LOCK_SH : LOCK_EX) | LOCK_NB); });
    if ((locked == 0 || host::noLocksHere(errno)) && (sharing == Sharing::kDenyAll || !writeLocked(fd))) return fd;
    const int refused = locked == 0 || host::noLocksHere(errno) ? EWOULDBLOCK : errno;
    ::close(fd);
    // A file this open created is removed again.
    if ((flags & kOpenExclusive) != 0) ::unlinkat(dir, path, 0);
    errno = refused;
    return -1;
  }
  long read(int fd, void* data, std::size_t size) override { return ::read(fd, data, size); }
  long readAt(int fd, void* data, std::size_t size, std::int64_t offset) override {
    return ::pread(fd, data, size, offset);
  }
  long write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  bool waitWritable(int fd) override {
    struct pollfd watch = {fd, POLLOUT, 0};
    const int ready = retryInterrupted([&] { return ::poll(&watch, 1, -1); });
    return ready > 0 && (watch.revents & POLLOUT) != 0;
  }
  int sync(int fd) override { return ::fsync(fd); }
  // Never retried on EINTR: on Linux the descriptor is gone either way.
  int close(int fd) override { return ::close(fd); }
  int fstat(int fd, FileStatus* info) override { return describe(fd, "", AT_EMPTY_PATH, info); }
  int lstat(int dir, const char* path, FileStatus* info) override {
    return describe(dir, path, AT_SYMLINK_NOFOLLOW, info);
  }
  int stat(int dir, const char* path, FileStatus* info) override { return describe(dir, path, 0, info); }
  long readLink(int fd, char* target, std::size_t size) override {
    const ssize_t length = ::readlinkat(fd, "", target, size - 1);
    if (length < 0) return -1;
    // A target that fills the buffer may have been cut.
    if (static_cast<std::size_t>(length) >= size - 1) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target[length] = '\0';
    return length;
  }
  int fchown(int fd, unsigned owner, unsigned group) override { return ::fchown(fd, owner, group); }
  // The ACL with libacl, as cp and mv copy it, but only where the listing
  // has one beyond its mode, or where the copy's owner or group is another
  // and the old ones keep their access through one.
  int copyPermissions(int fromFd, int toFd) override {
    struct stat from;
    struct stat to;
    if (::fstat(fromFd, &from) != 0 || ::fstat(toFd, &to) != 0) return -1;
    const bool ownerKept = to.st_uid == from.st_uid;
    const bool groupKept = to.st_gid == from.st_gid;
    acl_t acl = acl_get_fd(fromFd);
    int made = acl != nullptr || noAclsHere(errno) ? 0 : -1;
    if (made == 0 && ownerKept && groupKept && (acl == nullptr || acl_equiv_mode(acl, nullptr) == 0)) {
      if (acl != nullptr) acl_free(acl);
      // A copy made in a directory with a default ACL took an ACL from it,
      // which goes: the listing has none.
      constexpr char kAccessAcl[] = "system.posix_acl_access";
      if (::fgetxattr(toFd, kAccessAcl, nullptr, 0) >= 0 && ::fremovexattr(toFd, kAccessAcl) != 0) return -1;
      return ::fchmod(toFd, from.st_mode & 07777);
    }
    if (made == 0 && acl == nullptr) acl = acl_from_mode(from.st_mode);
    if (acl == nullptr) made = -1;
    if (made == 0 && (!ownerKept || !groupKept)) made = keepOldOwners(&acl, from, ownerKept, groupKept);
    if (made == 0) made = acl_set_fd(toFd, acl);
    // The ACL sets the permission bits; the others are the mode's alone.
    if (made == 0 && (from.st_mode & 07000) != 0) made = ::fchmod(toFd, (from.st_mode & 07000) | (to.st_mode & 0777));
    const int failure = errno;
    const mode_t narrowest = narrowestMode(acl, from.st_mode & 07777);
    if (acl != nullptr) acl_free(acl);
    if (made == 0) return 0;
    // No ACL could be set (the copy's filesystem keeps none, say): the mode
    // alone must not widen anyone's access, and a group that is another
    // gets what others got, whichever call found that out.
    const mode_t mode = groupKept ? narrowest : (narrowest & ~static_cast<mode_t>(S_IRWXG)) | ((narrowest & 7) << 3);
    ::fchmod(toFd, mode);
    errno = failure;
    return -1;
  }
  // The attributes that /etc/xattr.conf lets a copy take (libattr's rule,
  // as cp and mv keep it), the ACLs left to copyPermissions; the list is
  // read once. -1 when one or more could not be copied, with the error of
  // the last, or of the last that was not a refusal of this process or
  // this filesystem.
  int copyAttributes(int fromFd, int toFd) override {
    const ssize_t listed = ::flistxattr(fromFd, attributeNames, sizeof attributeNames);
    if (listed < 0) return noAclsHere(errno) ? 0 : -1;
    int result = 0;
    int failure = 0;
    for (const char* name = attributeNames; name < attributeNames + listed; name += std::strlen(name) + 1) {
      if (attr_copy_check_permissions(name, nullptr) == 0) continue;
      const ssize_t size = ::fgetxattr(fromFd, name, attributeValue, sizeof attributeValue);
      if (size >= 0 && ::fsetxattr(toFd, name, attributeValue, static_cast<std::size_t>(size), 0) == 0) continue;
      result = -1;
      if (failure == 0 || (errno != EPERM && !noAclsHere(errno))) failure = errno;
    }
    errno = failure;
    return result;
  }
  unsigned effectiveUser() override { return ::geteuid(); }
  int mayWrite(int dir, const char* path) override { return ::faccessat(dir, path, W_OK, AT_EACCESS); }
  int mayWriteAs(int dir, unsigned user) override {
    if (user == 0) return 0;
    struct stat info;
    if (::fstatat(dir, "", &info, AT_EMPTY_PATH) != 0) return -1;
    constexpr int kMostGroups = 1024;
    gid_t groups[kMostGroups];
    const int count = groupsOf(user, groups, kMostGroups);
    // A handle only to look through (O_PATH) cannot read attributes; its
    // entry in /proc names the directory itself.
    acl_t acl = dir == AT_FDCWD ? acl_get_file(".", ACL_TYPE_ACCESS) : acl_get_fd(dir);
    if (acl == nullptr && errno == EBADF) {
      char self[32];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
      acl = acl_get_file(self, ACL_TYPE_ACCESS);
    }
    // A filesystem without ACLs has the mode alone.
    if (acl == nullptr && errno == ENOTSUP) acl = acl_from_mode(info.st_mode);
    if (acl == nullptr) return -1;
    const mode_t access = accessOf(acl, info.st_uid, info.st_gid, user, groups, count);
    acl_free(acl);
    // Names are added and removed by whoever may write and search it.
    if ((access & 3) == 3) return 0;
    errno = EACCES;
    return -1;
  }
  int unlink(int dir, const char* path) override { return ::unlinkat(dir, path, 0); }
  int link(int fromDir, const char* from, int toDir, const char* to) override {
    return ::linkat(fromDir, from, toDir, to, 0);
  }
  // The open file's entry in /proc names it whatever happened to the name
  // it was made under; without /proc mounted that fails with ENOENT.
  int linkOpenFile(int fd, int toDir, const char* to) override {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, toDir, to, AT_SYMLINK_FOLLOW);
  }
  int rename(int fromDir, const char* from, int toDir, const char* to, bool replace) override {
    return ::renameat2(fromDir, from, toDir, to, replace ? 0 : RENAME_NOREPLACE);
  }
  int exchange(int dir, const char* first, const char* second) override {
    return ::renameat2(dir, first, dir, second, RENAME_EXCHANGE);
  }
  int filesystemWritable(int fd) override {
    struct statvfs found;
    if (::fstatvfs(fd, &found) != 0) return -1;
    if ((found.f_flag & ST_RDONLY) == 0) return 0;
    errno = EROFS;
    return -1;
  }
  int entriesFixed(int fd) override {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return -1;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 ? 1 : 0;
  }
  int startWriteback(int fd, std::int64_t offset, std::int64_t size) override {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
  }
  // The waits on both sides: a page already on its way to the disk when
  // the call starts is waited for, then written again if it changed.
  int writeBack(int fd) override {
    return ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }

  int startThread(void (*work)(void*), void* context) override {
    if (threadRunning) {
      errno = EBUSY;
      return -1;
    }
    // Signals blocked while the thread is made, so that it starts with
    // them blocked: one that ends the run must reach the thread whose
    // handler removes the temporary file, and one held while the names
    // change must stay held. Not those that the thread's own calls raise
    // for it alone: a fault is a fault (SIGXFSZ is ignored, so a write
    // past the file-size limit fails with EFBIG on either thread).
    sigset_t blocked;
    sigset_t before;
    sigfillset(&blocked);
    for (const int own : {SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, own);
    pthread_sigmask(SIG_SETMASK, &blocked, &before);
    threadWork = work;
    threadContext = context;
    const int made = pthread_create(&thread, nullptr, runThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made != 0) {
      errno = made;
      return -1;
    }
    threadRunning = true;
    return 0;
  }
  void joinThread() override {
    if (!threadRunning) return;
    pthread_join(thread, nullptr);
    threadRunning = false;
  }
  // Measured on the machine of docs/performance.md, console on /dev/null,
  // interleaved against the same runs pinned to one processor: no gain in
  // wall time up to 4 MiB, where the thread costs a fifth more processor
  // time; 13 % less wall time at 8 MiB, 17 % at 16 MiB.
  bool threadPays(std::uint64_t outputBytes) override {
    constexpr std::uint64_t kPaysFrom = 8 << 20;
    if (outputBytes < kPaysFrom) return false;
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) >= 2;
  }

  void* allocate(std::size_t size) override { return std::malloc(size); }
  void release(void* block) override { std::free(block); }
  unsigned long long availableMemory() override {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize < 0) return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
  }

  void sleepMilliseconds(int milliseconds) override {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  long long monotonicMilliseconds() override {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  bool inputWaiting(int fd, int timeoutMilliseconds) override {
    struct pollfd watch = {fd, POLLIN, 0};
    const int ready = retryInterrupted([&] { return ::poll(&watch, 1, timeoutMilliseconds); });
    // A hung-up or closed input counts as waiting only while it still has
    // bytes; the read that follows then sees the end.
    return ready > 0 && (watch.revents & (POLLIN | POLLHUP)) != 0;
  }
  bool isTerminal(int fd) override { return ::isatty(fd) == 1; }
  bool inBackground(int fd) override { return backgroundOfTerminal(fd); }
  // One look at the descriptor: only a character device can be either.
  // Linux numbers the null device 1:3 wherever its name lies.
  OutputKind outputKind(int fd) override {
    struct stat found;
    if (::fstat(fd, &found) != 0 || !S_ISCHR(found.st_mode)) return OutputKind::kOther;
    if (found.st_rdev == makedev(1, 3)) return OutputKind::kNullDevice;
    return isTerminal(fd) ? OutputKind::kTerminal : OutputKind::kOther;
  }
  bool keysAsSequences() override { return isTerminal(STDIN_FILENO); }
  void keyboardRaw(bool on) override {
    if (on) {
      // A run in the terminal's background leaves its modes to the
      // foreground job, and reads no keys.
      if (terminalChanged != 0 || backgroundOfTerminal(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
        return;
      }
      terminalChanged = 1;
      handle(SIGTSTP, onSignal);
      makeRaw();
    } else if (terminalChanged != 0) {
      restoreTerminal();
      terminalChanged = 0;
      handle(SIGTSTP, SIG_DFL);
    }
  }

  void removeOnSignal(int dir, const char* name, const FileStatus* file) override {
    doomed.armed = 0;
    if (name == nullptr || file == nullptr || std::strlen(name) >= sizeof doomed.name) return;
    doomed.dir = dir;
    std::strcpy(doomed.name, name);
    doomed.device = static_cast<dev_t>(file->device);
    doomed.identity = static_cast<ino_t>(file->identity);
    doomed.armed = 1;
  }
  void holdSignals(bool hold) override {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signalNumber : kEndingSignals) sigaddset(&ending, signalNumber);
    // The signal mask of the thread that changes the names: a signal
    // that arrives meanwhile waits, and is delivered when it is lifted.
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &ending, nullptr);
  }

  void prepareStandardStreams() override {
    signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (ulimit -f) fails with EFBIG, a
    // write error like a full disk's, instead of ending the process
    // before it could remove its temporary file or say why.
    signal(SIGXFSZ, SIG_IGN);
    // A signal that ends the run ends it as for any program, after the
    // temporary file is removed and the terminal put back. One that the
    // shell ignores (a job in the background) stays ignored.
    for (const int signalNumber : kEndingSignals) {
      struct sigaction current = {};
      if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        handle(signalNumber, onSignal);
      }
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
      // open() takes the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }

  [[noreturn]] void exit(int status) override {
    keyboardRaw(false);
    ::_exit(status & 0xFF);
  }
};

}  // namespace

namespace host {

// Some filesystems keep no locks (ENOLCK over NFS without a lock daemon,
// EOPNOTSUPP or ENOSYS elsewhere); there the file is used unlocked.
bool noLocksHere(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }
// fsync of a pipe or of a special file answers EINVAL, and some
// read-only filesystems EROFS: there is nothing more to give. A directory
// that this process may search but not read is held only to look through
// (O_PATH), and fsync refuses such a handle with EBADF.
bool nothingToSync(int error) { return error == EINVAL || error == EROFS || error == EBADF; }
// FAT answers a link with EPERM, some others with EOPNOTSUPP.
bool noHardLinksHere(int error) { return error == EPERM || error == EOPNOTSUPP; }
// renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE is unknown to older
// kernels (ENOSYS) and to some filesystems (EINVAL, ENOTSUP; FAT on older
// kernels has neither).
bool renameFlagUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }
bool replacesOpenFiles() { return true; }

}  // namespace host

System& hostSystem() {
  static PosixSystem real;
  return real;
}

}  // namespace veskor::platform
