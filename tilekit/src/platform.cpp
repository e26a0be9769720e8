// Operating-system side of tilekit::platform: POSIX on Linux, the C runtime on Windows.
#include "tilekit/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tilekit::platform {

#ifdef _WIN32

int open_file(const char* path, int flags, int mode) {
  // The flag and mode values are this runtime's own.
  return ::_open(path, flags, mode);
}

std::int64_t read_some(int fd, void* buffer, std::size_t count) {
  // _read takes an unsigned int count; stay well inside it.
  const unsigned chunk = count > 0x40000000u ? 0x40000000u : static_cast<unsigned>(count);
  return ::_read(fd, buffer, chunk);
}

std::int64_t write_some(int fd, const void* buffer, std::size_t count) {
  const unsigned chunk = count > 0x40000000u ? 0x40000000u : static_cast<unsigned>(count);
  return ::_write(fd, buffer, chunk);
}

std::int64_t seek_to(int fd, std::int64_t offset) { return ::_lseeki64(fd, offset, SEEK_SET); }

int close_file(int fd) { return ::_close(fd); }

bool file_status(int fd, std::int64_t& size, bool& is_directory) {
  struct _stat64 status {};
  if (::_fstat64(fd, &status) != 0) return false;
  size = status.st_size;
  is_directory = (status.st_mode & _S_IFMT) == _S_IFDIR;
  return true;
}

int remove_file(const char* path) { return ::_unlink(path); }

int replace_file(const char* from, const char* to) {
  // A plain rename does not replace an existing file on Windows.
  if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) return 0;
  errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return -1;
}

int check_replaceable(const char* path) {
  if (::_access(path, 0) != 0 || ::_access(path, 2) == 0) return 0;
  return errno;
}

int open_unnamed(const char*, int) {
  errno = ENOSYS;
  return -1;
}

int link_unnamed(int, const char*) {
  errno = ENOSYS;
  return -1;
}

long process_id() { return static_cast<long>(::_getpid()); }

#else

namespace {

int posix_flags(int flags) {
  int result = O_CLOEXEC;
  result |= (flags & open_write_only) != 0 ? O_WRONLY : O_RDONLY;
  if ((flags & open_create) != 0) result |= O_CREAT;
  if ((flags & open_truncate) != 0) result |= O_TRUNC;
  if ((flags & open_exclusive) != 0) result |= O_EXCL;
  return result;
}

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

int close_file(int fd) { return ::close(fd); }

bool file_status(int fd, std::int64_t& size, bool& is_directory) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  size = status.st_size;
  is_directory = S_ISDIR(status.st_mode);
  return true;
}

int remove_file(const char* path) { return ::unlink(path); }

int replace_file(const char* from, const char* to) { return ::rename(from, to); }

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

int link_unnamed(int fd, const char* path) {
  char entry[64];
  descriptor_entry(fd, entry);
  return ::linkat(AT_FDCWD, entry, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

long process_id() { return static_cast<long>(::getpid()); }

#endif

std::string error_text(int error) { return std::strerror(error); }

}  // namespace tilekit::platform
