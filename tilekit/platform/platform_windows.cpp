// Windows side of tilekit::platform: the C runtime library's low-level file calls, with the wide
// (UTF-16) forms of those that take a path.
#define _CRT_RAND_S  // rand_s, the system's random generator, from stdlib.h
#include "tilekit/platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include "tilekit/platform/windows_api.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tilekit/platform/wide_text.h"

namespace tilekit::platform {

// The runtime library takes the flags and modes of platform.h as they are.
static_assert(open_read_only == _O_RDONLY && open_write_only == _O_WRONLY && open_create == _O_CREAT &&
              open_truncate == _O_TRUNC && open_exclusive == _O_EXCL && open_binary == _O_BINARY);
static_assert(mode_owner_read == _S_IREAD && mode_owner_write == _S_IWRITE);

int errno_from_windows(unsigned long error) {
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

std::wstring long_path_form(const std::wstring& path) {
  if (path.empty()) {
    errno = ENOENT;
    return {};
  }
  // A path in this form reaches the system unresolved, where '/' would be part of a name (which
  // no Windows name can hold); a front end joins names to it with '/' as to any other path.
  if (path.rfind(L"\\\\?\\", 0) == 0) {
    std::wstring kept = path;
    for (wchar_t& c : kept) c = c == L'/' ? L'\\' : c;
    return kept;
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

namespace {

// One read or write call moves at most 1 GiB: the runtime's count is an unsigned int and its
// result an int.
constexpr unsigned max_transfer = 1u << 30;

unsigned transfer_size(std::size_t count) {
  return count > max_transfer ? max_transfer : static_cast<unsigned>(count);
}

// The wide form of a UTF-8 path as given; false with errno EINVAL when the path is not UTF-8 (no
// name a wide command line gives, but a refusal rather than a guess).
bool wide_text(const char* path, std::wstring& wide) {
  std::u16string units;
  if (!utf16_from_utf8(path, units)) {
    errno = EINVAL;
    return false;
  }
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");
  wide.assign(units.begin(), units.end());
  return true;
}

// A UTF-8 path for the system's wide calls, in long-path form, so that an input opens at any
// length, also where the system's long-path setting is off. Windows runs console signal handlers
// on a thread of their own, so the allocation here is safe even in the removal of a temporary file
// on Ctrl+C.
bool wide_path(const char* path, std::wstring& wide) {
  std::wstring given;
  if (!wide_text(path, given)) return false;
  wide = long_path_form(given);
  return !wide.empty();
}

bool names_directory(const char* path) {
  std::wstring wide;
  if (!wide_path(path, wide)) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileIdentity identity_in(const BY_HANDLE_FILE_INFORMATION& info) {
  return {true, info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// Volume serial number and file index of an open file; not known when the query fails.
FileIdentity identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(handle, &info) != 0 ? identity_in(info) : FileIdentity{};
}

}  // namespace

int open_file(const char* path, int flags, int mode) {
  std::wstring wide;
  if (!wide_path(path, wide)) return -1;
  const int fd = ::_wopen(wide.c_str(), flags, mode);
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
std::int64_t read_some_at(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  if (::_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
  return read_some(fd, buffer, count);
}

// Files grow as they are written.
int reserve_space(int /*fd*/, std::uint64_t /*bytes*/) { return 0; }

int close_file(int fd) { return ::_close(fd); }

// _fstat64 rather than _fstat64i32: with this runtime the 32-bit size of _fstat64i32 is the true
// size cut to its low 32 bits without any error (a file of 4 GiB + 100 bytes reads as 100 bytes).
bool file_status(int fd, FileStatus& status) {
  struct _stat64 info {};
  if (::_fstat64(fd, &info) != 0) return false;
  status.size = info.st_size;
  status.is_directory = (info.st_mode & _S_IFMT) == _S_IFDIR;
  status.is_regular = (info.st_mode & _S_IFMT) == _S_IFREG;
  status.identity = {};
  // Only files on a disk have a file index; a pipe or the console has none.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK) status.identity = identity_of(handle);
  return true;
}

namespace {

// The identity and attributes of what `path` names, opened with `flags` and no access asked, only
// attributes: this opens files that others hold open.
bool query_identity(const char* path, DWORD flags, FileIdentity& identity, DWORD& attributes) {
  std::wstring wide;
  if (!wide_path(path, wide)) return false;
  const HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_from_windows(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool queried = ::GetFileInformationByHandle(handle, &info) != 0;
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!queried) {
    errno = errno_from_windows(error);
    return false;
  }
  identity = identity_in(info);
  attributes = info.dwFileAttributes;
  return true;
}

}  // namespace

bool entry_identity(const char* path, FileIdentity& identity, bool& is_link) {
  // A reparse point (a symbolic link, a junction) itself rather than what it points to.
  DWORD attributes = 0;
  if (!query_identity(path, FILE_FLAG_OPEN_REPARSE_POINT, identity, attributes)) return false;
  is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

bool file_identity(const char* path, FileIdentity& identity) {
  DWORD attributes = 0;
  return query_identity(path, 0, identity, attributes);
}

int remove_file(const char* path) {
  std::wstring wide;
  if (!wide_path(path, wide)) return -1;
  return ::_wunlink(wide.c_str());
}

// ---------------------------------------------------------------------------------------------
// Output files: wide calls on long-path forms (\\?\...), so that a temporary name beside a
// picture is never refused for the length of the path.

namespace {

// A temporary name, which is ASCII, in UTF-16.
std::wstring wide_name(const char* name) {
  std::wstring wide;
  for (; *name != '\0'; ++name) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*name)));
  return wide;
}

}  // namespace

int open_place(const char* path, OutputPlace& place) {
  if (!wide_path(path, place.path)) return -1;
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

void give_kept_mode(int, int) {}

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

int link_to_picture(int, const OutputPlace&) {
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

// One a writing thread: a batch front end writes a picture on each of up to 256 threads.
PendingSlot pending_slots[256];
// Interruptions held back in all threads, and in this one.
std::atomic<int> hold_depth{0};
thread_local int own_holds = 0;

void remove_pending() {
  // The program's threads hold interruptions only around a few file calls; the handler waits for
  // those of every thread but its own.
  while (hold_depth.load() != own_holds) ::Sleep(1);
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
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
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
  ++own_holds;
  hold_depth.fetch_add(1);
}

InterruptionsHeld::~InterruptionsHeld() {
  hold_depth.fetch_sub(1);
  --own_holds;
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  unsigned count = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0) {
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  }
  return count == 0 ? 1 : count;
}

long process_id() { return static_cast<long>(::_getpid()); }

// strerror_s, as strerror is not safe on threads that write pictures at once; the same text.
std::string error_text(int error) {
  char buffer[256] = {};  // longer than any of its texts
  ::strerror_s(buffer, sizeof buffer, error);
  return buffer;
}

namespace {

// Writes text (UTF-8) on a standard stream. A console shows 8-bit text in its own code page, which
// holds few scripts; its wide call shows every character. Anything else (a pipe, a file) gets the
// UTF-8 bytes through the runtime's stream, which ends lines with CR LF. False when not all of it
// could be written.
bool write_standard_stream(DWORD which, std::FILE* stream, std::string_view text) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD console_mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetConsoleMode(handle, &console_mode) == 0) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
  }
  std::wstring wide;
  for (const char16_t unit : utf16_for_display(text)) {
    if (unit == u'\n') wide.push_back(L'\r');
    wide.push_back(static_cast<wchar_t>(unit));
  }
  std::fflush(stream);
  // The console may take fewer characters than offered; a failed call ends the attempt. A piece
  // never ends between the two halves of a surrogate pair.
  const wchar_t* next = wide.data();
  std::size_t left = wide.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD offered = left > 16384 ? 16384 : static_cast<DWORD>(left);
    if (offered < left && next[offered - 1] >= 0xD800 && next[offered - 1] <= 0xDBFF) --offered;
    if (::WriteConsoleW(handle, next, offered, &written, nullptr) == 0 || written == 0) return false;
    next += written;
    left -= written;
  }
  return true;
}

}  // namespace

void write_error_stream(std::string_view text) { write_standard_stream(STD_ERROR_HANDLE, stderr, text); }

bool write_output_stream(std::string_view text) { return write_standard_stream(STD_OUTPUT_HANDLE, stdout, text); }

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
