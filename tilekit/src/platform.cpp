// Operating-system side of tilekit::platform: POSIX on Linux, the C runtime on Windows.
#include "tilekit/platform.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

long process_id() { return static_cast<long>(::getpid()); }

#endif

std::string error_text(int error) { return std::strerror(error); }

#ifdef _WIN32

std::int64_t write_gathered(int fd, const WritePiece* pieces, std::size_t count) {
  std::int64_t done = 0;
  for (std::size_t i = 0; i < count && i < max_write_pieces; ++i) {
    const std::int64_t n = write_some(fd, pieces[i].data, pieces[i].size);
    if (n < 0) return done > 0 ? done : -1;
    done += n;
    if (static_cast<std::size_t>(n) < pieces[i].size) break;
  }
  return done;
}

#else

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

#endif

}  // namespace tilekit::platform
