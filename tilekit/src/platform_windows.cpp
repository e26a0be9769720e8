// Windows side of tilekit::platform: the C runtime library's low-level file calls.
#define _CRT_RAND_S  // rand_s, the system's random generator, from stdlib.h
#include "tilekit/platform.h"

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

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace tilekit::platform {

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

// ---------------------------------------------------------------------------------------------
// Output files: wide calls on long-path forms (\\?\...), so that a temporary name beside a
// picture is never refused for the length of the path.

namespace {

// The UTF-8 path as UTF-16; empty (with errno set) when it is not valid UTF-8.
std::wstring wide_path(const char* path) {
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) {
    errno = ENOENT;
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

std::wstring wide_name(const char* name) {
  std::wstring wide;
  for (; *name != '\0'; ++name) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*name)));
  return wide;
}

// The absolute form of a path that the wide calls take past MAX_PATH: \\?\C:\... or
// \\?\UNC\server\share\...; empty with errno set on failure.
std::wstring long_path_form(const std::wstring& path) {
  if (path.empty()) {
    errno = ENOENT;
    return {};
  }
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    errno = errno_from_windows(::GetLastError());
    return {};
  }
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    errno = ENOENT;
    return {};
  }
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

int open_place(const char* path, OutputPlace& place) {
  const std::wstring wide = wide_path(path);
  if (wide.empty()) {
    errno = ENOENT;
    return -1;
  }
  place.path = long_path_form(wide);
  if (place.path.empty()) return -1;
  const std::size_t separator = place.path.rfind(L'\\');
  if (separator == std::wstring::npos || separator + 1 == place.path.size()) {
    errno = EISDIR;
    return -1;
  }
  place.folder = place.path.substr(0, separator + 1);
  return 0;
}

void close_place(OutputPlace& place) {
  place.folder.clear();
  place.path.clear();
}

int check_replaceable(const OutputPlace& place, int& kept_mode) {
  kept_mode = -1;
  const DWORD attributes = ::GetFileAttributesW(place.path.c_str());
  // Not there, or not to be examined: creating the temporary file or moving it says why.
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return EACCES;
  return 0;
}

int open_unnamed(const OutputPlace&, int) {
  errno = ENOSYS;
  return -1;
}

// Shared for deletion, so that the handlers can delete the file while it is still open (it then
// goes when the process ends and the handle closes).
int open_temporary(const OutputPlace& place, const char* name, int) {
  const std::wstring path = place.folder + wide_name(name);
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : errno_from_windows(error);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    ::DeleteFileW(path.c_str());
    errno = EMFILE;
  }
  return fd;
}

int link_unnamed(int, const OutputPlace&, const char*) {
  errno = ENOSYS;
  return -1;
}

int replace_file(const OutputPlace& place, const char* name) {
  // rename does not replace an existing file on Windows; MoveFileEx does, in one step.
  const std::wstring from = place.folder + wide_name(name);
  if (::MoveFileExW(from.c_str(), place.path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return 0;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(place.path.c_str());
  errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
              ? EISDIR
              : errno_from_windows(error);
  return -1;
}

int remove_temporary(const OutputPlace& place, const char* name) {
  const std::wstring path = place.folder + wide_name(name);
  if (::DeleteFileW(path.c_str()) != 0) return 0;
  errno = errno_from_windows(::GetLastError());
  return -1;
}

bool random_bits(std::uint32_t& value) {
  unsigned int bits = 0;
  if (::rand_s(&bits) != 0) {
    errno = EIO;
    return false;
  }
  value = bits;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Clean-up on interruption. Console events run their handler in a thread of their own while the
// program goes on, so a slot is claimed before its file is deleted, and the handler waits while
// the program holds interruptions back.

namespace {

struct PendingSlot {
  std::atomic<int> state{0};
  std::wstring path;
};
constexpr int slot_free = 0;
constexpr int slot_filling = 1;
constexpr int slot_armed = 2;
constexpr int slot_deleting = 3;

PendingSlot pending_slots[8];
std::atomic<DWORD> holding_thread{0};
std::atomic<int> hold_depth{0};

void remove_pending() {
  // The program's own thread may hold interruptions only around a few file calls.
  while (hold_depth.load() != 0 && holding_thread.load() != ::GetCurrentThreadId()) ::Sleep(1);
  for (PendingSlot& slot : pending_slots) {
    int expected = slot_armed;
    if (slot.state.compare_exchange_strong(expected, slot_deleting)) ::DeleteFileW(slot.path.c_str());
  }
}

extern "C" void remove_pending_and_end(int signal_number) {
  remove_pending();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Closing the console, logging off and shutting down end the process without a signal; Ctrl+C
// and Ctrl+Break go on to the runtime library's handler, which raises SIGINT or SIGBREAK.
BOOL WINAPI remove_pending_on_console_event(DWORD) {
  remove_pending();
  return FALSE;
}

}  // namespace

void watch_for_interruption() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal_number : {SIGINT, SIGTERM, SIGBREAK}) {
    if (std::signal(signal_number, remove_pending_and_end) == SIG_IGN) std::signal(signal_number, SIG_IGN);
  }
  ::SetConsoleCtrlHandler(remove_pending_on_console_event, TRUE);
}

int register_temporary(const OutputPlace& place, const char* name) {
  for (int index = 0; index < static_cast<int>(std::size(pending_slots)); ++index) {
    PendingSlot& slot = pending_slots[index];
    int expected = slot_free;
    if (!slot.state.compare_exchange_strong(expected, slot_filling)) continue;
    slot.path = place.folder + wide_name(name);
    slot.state.store(slot_armed);
    return index;
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0 || slot >= static_cast<int>(std::size(pending_slots))) return;
  int expected = slot_armed;
  if (!pending_slots[slot].state.compare_exchange_strong(expected, slot_free)) {
    // A handler claimed the slot and is ending the process: its path must stay as it is.
    for (;;) ::Sleep(INFINITE);
  }
}

InterruptionsHeld::InterruptionsHeld() {
  if (hold_depth.fetch_add(1) == 0) holding_thread.store(::GetCurrentThreadId());
}

InterruptionsHeld::~InterruptionsHeld() { hold_depth.fetch_sub(1); }

long process_id() { return static_cast<long>(::_getpid()); }

std::string error_text(int error) { return std::strerror(error); }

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

}  // namespace tilekit::platform
