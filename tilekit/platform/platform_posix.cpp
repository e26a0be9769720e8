// POSIX side of tilekit::platform.
#include "tilekit/platform/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <thread>

namespace tilekit::platform {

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

int reserve_space([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t bytes) {
#ifdef __linux__
  if (bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  int result;
  do {
    result = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
  } while (result != 0 && errno == EINTR);
  if (result != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) return errno;
#endif
  return 0;
}

std::int64_t read_some_at(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, count > max_transfer ? max_transfer : count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int close_file(int fd) { return ::close(fd); }

bool file_status(int fd, FileStatus& status) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  status.size = info.st_size;
  status.is_directory = S_ISDIR(info.st_mode);
  status.is_regular = S_ISREG(info.st_mode);
  status.identity = {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

bool entry_identity(const char* path, FileIdentity& identity, bool& is_link) {
  struct stat info {};
  if (::lstat(path, &info) != 0) return false;
  identity = {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  is_link = S_ISLNK(info.st_mode);
  return true;
}

bool file_identity(const char* path, FileIdentity& identity) {
  struct stat info {};
  if (::stat(path, &info) != 0) return false;
  identity = {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

int remove_file(const char* path) { return ::unlink(path); }

// ---------------------------------------------------------------------------------------------
// Output files.

int open_place(const char* path, OutputPlace& place) {
  const std::string text = path;
  const std::size_t separator = text.rfind('/');
  place.name = separator == std::string::npos ? text : text.substr(separator + 1);
  if (place.name.empty()) {
    errno = text.empty() ? ENOENT : EISDIR;
    return -1;
  }
  const std::string directory = separator == std::string::npos ? "." : separator == 0 ? "/" : text.substr(0, separator);
#ifdef O_PATH
  constexpr int lookup_only = O_PATH;
#else
  constexpr int lookup_only = O_RDONLY;
#endif
  do {
    place.directory = ::open(directory.c_str(), lookup_only | O_DIRECTORY | O_CLOEXEC);
  } while (place.directory < 0 && errno == EINTR);
  return place.directory < 0 ? -1 : 0;
}

void close_place(OutputPlace& place) {
  if (place.directory >= 0) ::close(place.directory);
  place.directory = -1;
}

int check_replaceable(const OutputPlace& place, int& kept_mode) {
  kept_mode = -1;
  struct stat status {};
  if (::fstatat(place.directory, place.name.c_str(), &status, 0) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (::faccessat(place.directory, place.name.c_str(), W_OK, 0) != 0) return errno;
  kept_mode = static_cast<int>(status.st_mode & 0777);
  return 0;
}

namespace {

// The entry under /proc that names the file open on fd; linking through it needs no privilege.
void descriptor_entry(int fd, char (&entry)[64]) { std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd); }

// A new picture is an ordinary file: 0666 less the umask. A replaced one keeps the old file's
// permission bits, as rewriting it in place would; it is created owner-only and given them at
// once. Where the file system keeps no permissions the change fails and the file stays owner-only.
int give_mode(int fd, int kept_mode) {
  if (fd >= 0 && kept_mode >= 0) (void)::fchmod(fd, static_cast<mode_t>(kept_mode));
  return fd;
}

mode_t creation_mode(int kept_mode) { return kept_mode >= 0 ? S_IRUSR | S_IWUSR : 0666; }

}  // namespace

int open_unnamed(const OutputPlace& place, int kept_mode) {
#ifdef O_TMPFILE
  int fd;
  do {
    fd = ::openat(place.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode(kept_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Without /proc the file could never be named. Asked once: a /proc that was there stays.
  static std::atomic<bool> names_through_proc{false};
  if (!names_through_proc.load(std::memory_order_relaxed)) {
    char entry[64];
    descriptor_entry(fd, entry);
    if (::access(entry, F_OK) != 0) {
      ::close(fd);
      errno = ENOSYS;
      return -1;
    }
    names_through_proc.store(true, std::memory_order_relaxed);
  }
  return give_mode(fd, kept_mode);
#else
  (void)place;
  (void)kept_mode;
  errno = ENOSYS;
  return -1;
#endif
}

void give_kept_mode(int fd, int kept_mode) { (void)give_mode(fd, kept_mode); }

int open_temporary(const OutputPlace& place, const char* name, int kept_mode) {
  int fd;
  do {
    fd = ::openat(place.directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode(kept_mode));
  } while (fd < 0 && errno == EINTR);
  return give_mode(fd, kept_mode);
}

int link_unnamed(int fd, const OutputPlace& place, const char* name) {
  char entry[64];
  descriptor_entry(fd, entry);
  return ::linkat(AT_FDCWD, entry, place.directory, name, AT_SYMLINK_FOLLOW);
}

int link_to_picture(int fd, const OutputPlace& place) { return link_unnamed(fd, place, place.name.c_str()); }

int replace_file(const OutputPlace& place, const char* name) {
  return ::renameat(place.directory, name, place.directory, place.name.c_str());
}

int remove_temporary(const OutputPlace& place, const char* name) { return ::unlinkat(place.directory, name, 0); }

bool random_bits(std::uint32_t& value) {
  ssize_t got;
  do {
    got = ::getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof value)) return true;
  if (got >= 0) errno = EIO;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Clean-up on interruption.

namespace {

// Temporary files to delete when a signal ends the process. A slot goes from free to filling
// (taken by register_temporary) to armed (its fields complete); the handler reads armed slots
// only. Lock-free atomics and unlinkat are safe in a signal handler.
struct PendingSlot {
  std::atomic<int> state{0};
  int directory = -1;
  char name[64] = {};
};
constexpr int slot_free = 0;
constexpr int slot_filling = 1;
constexpr int slot_armed = 2;
static_assert(std::atomic<int>::is_always_lock_free);

// One a writing thread: a batch front end writes a picture on each of up to 256 threads.
PendingSlot pending_slots[256];

// Interruptions held back in any thread, and whether a handler is ending the process. A thread
// that holds them has them blocked, so a signal then runs its handler in another thread, which
// waits for every hold to end: a file created there is registered by then, or not yet created.
std::atomic<int> holds{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The signals whose default action ends the process without a fault: the terminal's and the
// system's requests to stop, the user signals, the timers and the CPU time limit, and a reader
// that went away. Faults (SIGSEGV, SIGBUS, ...) are left alone, as are the real-time signals.
constexpr int interrupting_signals[] = {SIGHUP,  SIGINT,    SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2,
                                        SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE};

extern "C" void remove_pending_and_end(int signal_number) {
  ending.store(true);
  while (holds.load() != 0) {
  }
  for (PendingSlot& slot : pending_slots) {
    if (slot.state.load() == slot_armed) ::unlinkat(slot.directory, slot.name, 0);
  }
  // Ends the process as the signal would have: it is blocked while this runs and is delivered
  // with its default action on return.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

std::span<const int> ending_signals() { return interrupting_signals; }

void watch_for_interruption() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_pending_and_end;
  sigemptyset(&action.sa_mask);
  // The other interrupting signals wait while the handler runs.
  for (const int signal_number : interrupting_signals) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : interrupting_signals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

int register_temporary(const OutputPlace& place, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length >= sizeof PendingSlot::name) return -1;
  for (int index = 0; index < static_cast<int>(std::size(pending_slots)); ++index) {
    PendingSlot& slot = pending_slots[index];
    int expected = slot_free;
    if (!slot.state.compare_exchange_strong(expected, slot_filling)) continue;
    slot.directory = place.directory;
    std::memcpy(slot.name, name, length + 1);
    slot.state.store(slot_armed);
    return index;
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot >= 0 && slot < static_cast<int>(std::size(pending_slots))) pending_slots[slot].state.store(slot_free);
}

InterruptionsHeld::InterruptionsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal_number : interrupting_signals) sigaddset(&held, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
  holds.fetch_add(1);
  if (ending.load()) {
    // A handler in another thread is removing the files and ending the process: this thread
    // starts nothing it could leave behind.
    holds.fetch_sub(1);
    for (;;) ::pause();
  }
}

InterruptionsHeld::~InterruptionsHeld() {
  holds.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned all = std::thread::hardware_concurrency();
  return all == 0 ? 1 : all;
}

long process_id() { return static_cast<long>(::getpid()); }

// strerror_r, as strerror is not safe on threads that write pictures at once. Its GNU form returns
// the text (which may be a static one, not the buffer), the XSI form 0 once it has filled the
// buffer: each is told by the type it returns.
std::string error_text(int error) {
  char buffer[256] = {};
  struct Text {
    const char* buffer;
    const char* operator()(const char* text) const { return text; }
    const char* operator()(int result) const { return result == 0 ? buffer : nullptr; }
  };
  // The XSI form refuses a number it does not know, with strerror's text in the buffer all the same.
  const char* text = Text{buffer}(::strerror_r(error, buffer, sizeof buffer));
  return text != nullptr ? text : buffer;
}

void write_error_stream(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool write_output_stream(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

std::int64_t write_gathered(int fd, const WritePiece* pieces, std::size_t count) {
#ifdef IOV_MAX
  constexpr std::size_t most = IOV_MAX < max_write_pieces ? IOV_MAX : max_write_pieces;
#else
  constexpr std::size_t most = _XOPEN_IOV_MAX;  // the least any system takes
#endif
  iovec parts[most];
  const std::size_t n = count < most ? count : most;
  for (std::size_t i = 0; i < n; ++i) parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
  ssize_t written;
  do {
    written = ::writev(fd, parts, static_cast<int>(n));
  } while (written < 0 && errno == EINTR);
  return written;
}

}  // namespace tilekit::platform
