// Thin layer over the operating system's low-level file calls on integer descriptors.
// POSIX calls on Linux, the C runtime library's underscore calls on Windows. Open flags and
// permission modes are given in the Windows runtime library's numbering everywhere and translated
// here, so callers pass the same values on every platform. Paths are 8-bit texts: bytes as they
// are on POSIX; on Windows UTF-8 (see wide_text.h), given to the system's wide calls, so that
// names in any script work whatever the system's code page. A path that is no such text fails
// with EINVAL, as a name that Windows cannot hold does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <signal.h>
#endif

namespace tilekit::platform {

// Open flags (Windows runtime numbering).
inline constexpr int open_read_only = 0x0000;
inline constexpr int open_write_only = 0x0001;
inline constexpr int open_create = 0x0100;
inline constexpr int open_truncate = 0x0200;
inline constexpr int open_exclusive = 0x0400;
inline constexpr int open_binary = 0x8000;  // no text translation; nothing to do on POSIX

// Permission modes (Windows runtime numbering, equal to the POSIX owner bits).
inline constexpr int mode_owner_read = 0x0100;
inline constexpr int mode_owner_write = 0x0080;

// Opens path; returns a descriptor, or -1 with errno set.
int open_file(const char* path, int flags, int mode);

// One read or write call of at most `count` bytes; returns the bytes moved, or -1 with errno set.
std::int64_t read_some(int fd, void* buffer, std::size_t count);
std::int64_t write_some(int fd, const void* buffer, std::size_t count);

// Reserves disk space for the first `bytes` bytes of the file being written on `fd`, where the
// system can (Linux: fallocate), so that its writes need not find space page by page. Returns 0
// when done or when the file system cannot reserve (the writes then take their space as they
// go), else the errno of a refusal for want of space (ENOSPC, EDQUOT) or size (EFBIG).
int reserve_space(int fd, std::uint64_t bytes);

// The processors this process may run on (its affinity mask, so a run limited to some of them
// keeps to as many threads); at least 1.
unsigned usable_processors();

// One read call of at most `count` bytes from `offset` bytes into the file (POSIX: pread, which
// leaves the file position as it was; elsewhere a seek and a read); returns the bytes read, or -1
// with errno set.
std::int64_t read_some_at(int fd, void* buffer, std::size_t count, std::int64_t offset);

// Closes the descriptor; returns 0, or -1 with errno set.
int close_file(int fd);

// Identity of a file, the same under each of its names: device and inode number on POSIX, volume
// serial number and file index on Windows. Not known where the system gives none (a pipe on
// Windows).
struct FileIdentity {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t file = 0;
};

// True when both identities are known and name the same file.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.file == b.file;
}

// What the status query of an open file tells.
struct FileStatus {
  std::int64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;  // a regular file: its size is what it holds, and it can seek
  FileIdentity identity;
};

// Status of an open file; false with errno set on failure.
bool file_status(int fd, FileStatus& status);

// Identity of the directory entry `path` names, not followed when it is a symbolic link (or
// another reparse point on Windows): the link itself then, with is_link set. Returns false with
// errno set when there is no such entry or it cannot be queried.
bool entry_identity(const char* path, FileIdentity& identity, bool& is_link);

// Identity of the file `path` names, symbolic links followed, without opening it for reading (a
// named pipe is not waited on). Returns false with errno set when it cannot be queried.
bool file_identity(const char* path, FileIdentity& identity);

// Deletes a file; returns 0, or -1 with errno set.
int remove_file(const char* path);

#ifdef _WIN32
// The long-path form of a wide path, which the system's wide calls take at any length, also where
// the system's long-path setting is off: absolute, then \\?\ in front (\\?\UNC\ for a network
// path), so that every path this layer hands to the system, inputs and pictures alike, reaches
// its file whatever its length. A path already in that form or naming a device (\\.\...) is
// left as it is. Empty with errno set when it cannot be made absolute.
std::wstring long_path_form(const std::wstring& path);

// The errno value for the Windows error of a failed file call, so that its message reads as the
// runtime library's own would.
int errno_from_windows(unsigned long error);
#endif

// ---------------------------------------------------------------------------------------------
// Output files. A picture is written into a temporary file in its directory and moved over its
// name when complete. The directory is resolved once: every later call works relative to it, so
// the temporary name never lengthens the path the system resolves.

// The directory of a picture and the picture's name in it.
struct OutputPlace {
#ifdef _WIN32
  std::wstring folder;  // the directory in long-path form (\\?\...), its separator included
  std::wstring path;    // the picture in long-path form
#else
  int directory = -1;  // the picture's directory, open for lookups only
  std::string name;    // the picture's name in it
#endif
};

// Resolves and opens the directory of the picture `path` (on POSIX only '/' separates
// directories; on Windows both separators do); returns 0, or -1 with errno set. The place must
// be released with close_place.
int open_place(const char* path, OutputPlace& place);
void close_place(OutputPlace& place);

// 0 when the picture does not exist or may be replaced by this process; otherwise the errno
// value that opening it for writing would give (an existing read-only picture is not silently
// replaced, a directory is refused with EISDIR). `kept_mode` receives the permission bits the
// replacement keeps (POSIX: the old file's mode & 0777), or -1 for a new picture.
int check_replaceable(const OutputPlace& place, int& kept_mode);

// Opens a new file with no name in the picture's directory, for writing: it vanishes with the
// process unless given a name by link_unnamed. Returns -1 with errno set where the system or the
// file system offers no such file (the caller then uses a named temporary file).
int open_unnamed(const OutputPlace& place, int kept_mode);

// Gives the file open on `fd` from open_unnamed the permission bits `kept_mode` from
// check_replaceable (nothing for -1, or where the file system keeps none).
void give_kept_mode(int fd, int kept_mode);

// Creates the file `name` in the picture's directory exclusively (a file planted under that name
// is never followed or reused), for writing; returns a descriptor, or -1 with errno (EEXIST when
// the name is taken).
int open_temporary(const OutputPlace& place, const char* name, int kept_mode);

// Gives the file open on `fd` from open_unnamed the name `name` in the picture's directory;
// returns 0, or -1 with errno (EEXIST when the name is taken).
int link_unnamed(int fd, const OutputPlace& place, const char* name);

// Gives the file open on `fd` from open_unnamed the picture's own name; returns 0, or -1 with
// errno (EEXIST when the name is taken: a link never replaces).
int link_to_picture(int fd, const OutputPlace& place);

// Moves the temporary file `name` over the picture, replacing an existing file in one step;
// returns 0, or -1 with errno.
int replace_file(const OutputPlace& place, const char* name);

// Deletes the temporary file `name`; returns 0, or -1 with errno.
int remove_temporary(const OutputPlace& place, const char* name);

// 32 bits from the system's random generator, for temporary names nobody can predict; false
// with errno set when the system gives none.
bool random_bits(std::uint32_t& value);

// Clean-up on interruption. Installs, once per process (each program's main calls it through
// tilekit::clean_up_on_interruption before it writes anything), the handlers that delete every
// registered temporary file when one of ending_signals() ends the process, which then ends by
// that signal (Windows: Ctrl+C, Ctrl+Break, closing the console, SIGINT, SIGTERM), and ignores
// SIGXFSZ, so that a write past the file size limit fails with EFBIG instead of killing the run.
// A signal the caller set to be ignored stays ignored.
void watch_for_interruption();

#ifndef _WIN32
// The signals those handlers take: SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU and SIGPIPE, every signal whose default action ends the process
// without a fault; not the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS), not the real-time signals.
std::span<const int> ending_signals();
#endif

// Registers the temporary file `name` in `place` for deletion by those handlers; returns its slot
// for unregister_temporary, or -1 when the table of slots is full (or the name too long for it).
int register_temporary(const OutputPlace& place, const char* name);
void unregister_temporary(int slot);

// Holds interruptions back while it lives (POSIX: the signals are blocked in this thread and a
// handler running in another one waits for its end; Windows: the handler waits for its end), so
// that a temporary file is created or given a name and registered, or
// moved and unregistered, as one step.
class InterruptionsHeld {
 public:
  InterruptionsHeld();
  ~InterruptionsHeld();
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

 private:
#ifndef _WIN32
  sigset_t saved_;  // the signal mask to restore
#endif
};

// Identifier of the running process, for temporary names.
long process_id();

// The system's text for an errno value.
std::string error_text(int error);

// Writes text (UTF-8) on the standard error stream as it is. On a Windows console it is shown
// through the console's own wide text calls, so that names in any script appear as they are
// spelt; into a pipe or file the bytes go out unchanged.
void write_error_stream(std::string_view text);

// The same on the standard output stream, flushed; false when not all of it could be written.
bool write_output_stream(std::string_view text);

// One buffer of a gathered write.
struct WritePiece {
  const void* data;
  std::size_t size;
};

// Most pieces write_gathered takes in one call (Linux takes up to 1024 in one writev): the
// header and rows of a picture up to 1023 rows high go out in one call.
inline constexpr std::size_t max_write_pieces = 1024;

// Writes up to max_write_pieces buffers in order with one call where the system has one (writev),
// else one call per buffer until one stops short. Returns the bytes moved, which may end anywhere,
// or -1 with errno set.
std::int64_t write_gathered(int fd, const WritePiece* pieces, std::size_t count);

}  // namespace tilekit::platform
