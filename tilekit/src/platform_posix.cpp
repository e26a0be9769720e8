// POSIX side of tilekit::platform.
#include "tilekit/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tilekit::platform {

namespace {

// Starts from O_CLOEXEC so the descriptor does not leak into a program started by exec. Bits not
// tested here, such as open_binary, are dropped.
int posix_flags(int flags) {
  int result = O_CLOEXEC;
  // The write bit alone picks the access mode; there is no read-write result.
  result |= (flags & open_write_only) != 0 ? O_WRONLY : O_RDONLY;
  if ((flags & open_create) != 0) result |= O_CREAT;
  if ((flags & open_truncate) != 0) result |= O_TRUNC;
  if ((flags & open_exclusive) != 0) result |= O_EXCL;
  return result;
}

// Group and others get no access; the umask can only take further bits away.
mode_t posix_mode(int mode) {
  mode_t result = 0;
  if ((mode & mode_owner_read) != 0) result |= S_IRUSR;
  if ((mode & mode_owner_write) != 0) result |= S_IWUSR;
  return result;
}

// Linux moves at most about 2 GiB in one call; larger requests are served in parts.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

}  // namespace

int open_file(const char* path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path, posix_flags(flags), posix_mode(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// May return fewer bytes than asked, and 0 at end of file. A 3 GiB request asks the kernel for 1
// GiB, so callers must loop.
std::int64_t read_some(int fd, void* buffer, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count > max_transfer ? max_transfer : count);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t write_some(int fd, const void* buffer, std::size_t count) {
  ssize_t n;
  do {
    n = ::write(fd, buffer, count > max_transfer ? max_transfer : count);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t seek_to(int fd, std::int64_t offset) {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

// Not retried on EINTR: Linux has already released the number, and a second close could hit a
// descriptor another thread just opened.
int close_file(int fd) { return ::close(fd); }

// On failure status is left untouched and errno holds the reason.
bool file_status(int fd, FileStatus& status) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  status.size = info.st_size;
  status.is_directory = S_ISDIR(info.st_mode);
  status.is_regular = S_ISREG(info.st_mode);
  status.identity = {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

// lstat does not follow a final symbolic link, so the identity is the link's own, not its
// target's.
bool entry_identity(const char* path, FileIdentity& identity, bool& is_link) {
  struct stat info {};
  if (::lstat(path, &info) != 0) return false;
  identity = {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  is_link = S_ISLNK(info.st_mode);
  return true;
}

int remove_file(const char* path) { return ::unlink(path); }

int replace_file(const char* from, const char* to) { return ::rename(from, to); }

// Returns an errno value rather than -1. A path that cannot be found counts as replaceable;
// otherwise the code comes from the W_OK call.
int check_replaceable(const char* path) {
  if (::access(path, F_OK) != 0 || ::access(path, W_OK) == 0) return 0;
  return errno;
}

namespace {

// The entry under /proc that names the file open on fd; linking through it needs no privilege.
void descriptor_entry(int fd, char (&entry)[64]) { std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd); }

}  // namespace

int open_unnamed(const char* directory, int mode) {
#ifdef O_TMPFILE
  int fd;
  do {
    fd = ::open(*directory == '\0' ? "." : directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, posix_mode(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Without /proc the file could never be named.
  char entry[64];
  descriptor_entry(fd, entry);
  if (::access(entry, F_OK) != 0) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = ENOSYS;
    return -1;
  }
  return fd;
#else
  (void)directory;
  (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

// The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to reach the open file. An
// existing path fails with EEXIST instead of being replaced.
int link_unnamed(int fd, const char* path) {
  char entry[64];
  descriptor_entry(fd, entry);
  return ::linkat(AT_FDCWD, entry, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

long process_id() { return static_cast<long>(::getpid()); }

std::string error_text(int error) { return std::strerror(error); }

void write_error_stream(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Pieces past max_write_pieces are ignored and a write may stop midway: with pieces of 100 and 50
// bytes, a result of 120 leaves 30 of the second.
std::int64_t write_gathered(int fd, const WritePiece* pieces, std::size_t count) {
  iovec parts[max_write_pieces];
  const std::size_t n = count < max_write_pieces ? count : max_write_pieces;
  for (std::size_t i = 0; i < n; ++i) parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
  ssize_t written;
  do {
    written = ::writev(fd, parts, static_cast<int>(n));
  } while (written < 0 && errno == EINTR);
  return written;
}

}  // namespace tilekit::platform
