// Operating-system side of tilekit::platform: POSIX on Linux, the C runtime on Windows.
#include "tilekit/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace tilekit::platform {

#ifdef _WIN32

// The runtime library takes the flags and modes of platform.h as they are.
static_assert(open_read_only == _O_RDONLY && open_write_only == _O_WRONLY && open_create == _O_CREAT &&
              open_truncate == _O_TRUNC && open_exclusive == _O_EXCL && open_binary == _O_BINARY);
static_assert(mode_owner_read == _S_IREAD && mode_owner_write == _S_IWRITE);

namespace {

// One read or write call moves at most 1 GiB: the runtime's count is an unsigned int and its
// result an int.
constexpr unsigned max_transfer = 1u << 30;

unsigned transfer_size(std::size_t count) {
  return count > max_transfer ? max_transfer : static_cast<unsigned>(count);
}

bool names_directory(const char* path) {
  const DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The errno value for the Windows error of a failed file call, so that its message reads as the
// runtime library's own would.
int errno_from_windows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

}  // namespace

int open_file(const char* path, int flags, int mode) {
  const int fd = ::_open(path, flags, mode);
  // The runtime refuses a directory with EACCES; report it as a directory, as POSIX systems do.
  if (fd < 0 && errno == EACCES && names_directory(path)) errno = EISDIR;
  return fd;
}

std::int64_t read_some(int fd, void* buffer, std::size_t count) { return ::_read(fd, buffer, transfer_size(count)); }

std::int64_t write_some(int fd, const void* buffer, std::size_t count) {
  return ::_write(fd, buffer, transfer_size(count));
}

// _lseeki64 rather than _lseek, whose 32-bit offset cannot reach pixel data that starts 2 GiB or
// more into a file (the BMP offset field is 32 bits unsigned).
std::int64_t seek_to(int fd, std::int64_t offset) { return ::_lseeki64(fd, offset, SEEK_SET); }

int close_file(int fd) { return ::_close(fd); }

// _fstat64 rather than _fstat64i32: with this runtime the 32-bit size of _fstat64i32 is the true
// size cut to its low 32 bits without any error (a file of 4 GiB + 100 bytes reads as 100 bytes).
bool file_status(int fd, std::int64_t& size, bool& is_directory) {
  struct _stat64 status {};
  if (::_fstat64(fd, &status) != 0) return false;
  size = status.st_size;
  is_directory = (status.st_mode & _S_IFMT) == _S_IFDIR;
  return true;
}

int remove_file(const char* path) { return ::_unlink(path); }

int replace_file(const char* from, const char* to) {
  // rename does not replace an existing file on Windows; MoveFileEx does, in one step.
  if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) return 0;
  const DWORD error = ::GetLastError();
  errno = names_directory(to) ? EISDIR : errno_from_windows(error);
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
