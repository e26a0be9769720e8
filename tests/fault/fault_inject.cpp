// Fault injection for the end-to-end tests, loaded into a program with LD_PRELOAD. It makes the
// file system fail the way a full disk or a vanished directory does, chosen by the environment:
//   FAULT_WRITE_BUDGET=<n>   the disk has n bytes free: writes to regular files take from them,
//                            and once they are used up fail with ENOSPC (the write that crosses
//                            the budget is cut short first, as a disk filling up does); a
//                            fallocate takes its length from them, or fails with ENOSPC when
//                            more than is left, and the writes into a file's reserved bytes
//                            then take nothing more (safe with writes from several threads);
//                            a file's bytes come back when it is removed, as on a real disk:
//                            when a file without a name (never linked, or already unlinked) is
//                            closed, or when the last name of a closed file is unlinked or
//                            renamed over;
//   FAULT_NO_FALLOCATE=1     fallocate fails with EOPNOTSUPP, as on a file system that cannot
//                            reserve space, so the writes meet the full disk themselves;
//   FAULT_CREATE_ERRNO=<e>   every open that creates a file (O_CREAT or O_TMPFILE) fails with
//                            errno e;
//   FAULT_NO_TMPFILE=1       opens with O_TMPFILE fail with EOPNOTSUPP, as on a file system
//                            without unnamed files;
//   FAULT_RENAME_FROM=<a>, FAULT_RENAME_TO=<b>
//                            the first open that creates a file first moves a over b, as
//                            another program replacing an input while the run paints would;
//   FAULT_MOVE_FAILS=<name>  a rename or link onto a file named <name> (in any directory) fails
//                            with EACCES, as a picture's name that cannot be taken;
//   FAULT_KILL_BEFORE=<call>:<n>
//                            the process is killed by SIGKILL just before its nth call (counted
//                            from 1 over all threads) of <call>: "link" (link, linkat) or
//                            "rename" (rename, renameat, renameat2);
//   FAULT_STOP_BEFORE=<call>:<n>
//                            the same point, but the process stops itself (SIGSTOP), so that a
//                            test sees it there and kills it from outside;
//   FAULT_RANDOM_FROM=<n>    getrandom gives the 32-bit numbers n, n + 1, ... (little-endian)
//                            instead of random bytes, so that temporary names can be foreseen.
//   FAULT_THREADS_FROM=<n>   the nth thread the program starts (counted from 1) and every one
//                            after it cannot be started: pthread_create fails with EAGAIN, as
//                            under a limit of processes or of address space (1: no thread at all).
// The real calls are made with syscall(), so nothing depends on the order of symbol lookup.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

long long setting(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::atoll(text);
}

// The settings that change while the program runs, read when the library is loaded (before any
// thread starts), atomic because the program writes pictures on several threads.

// Bytes that writes to regular files may still take; negative when writes are not limited.
std::atomic<long long> free_bytes{setting("FAULT_WRITE_BUDGET", -1)};
std::atomic<long long>& write_budget() { return free_bytes; }

// The next number getrandom gives; negative for random bytes.
std::atomic<long long> next_random{setting("FAULT_RANDOM_FROM", -1)};

// Whether the rename of FAULT_RENAME_FROM has been done.
std::atomic<bool> renamed{false};

// Takes up to `wanted` bytes from `pool`; returns the bytes taken.
long long take(std::atomic<long long>& pool, long long wanted) {
  long long left = pool.load();
  long long taken = 0;
  do {
    taken = left < wanted ? left : wanted;
    if (taken <= 0) return 0;
  } while (!pool.compare_exchange_weak(left, left - taken));
  return taken;
}

// Takes all `wanted` bytes from `pool`, or none; returns whether it did.
bool take_all(std::atomic<long long>& pool, long long wanted) {
  long long left = pool.load();
  do {
    if (left < wanted) return false;
  } while (!pool.compare_exchange_weak(left, left - wanted));
  return true;
}

// Bytes reserved by fallocate and not yet written, per descriptor.
constexpr int reserved_descriptors = 4096;
std::atomic<long long> reserved[reserved_descriptors];

// Bytes taken from the free bytes by each descriptor's file and not yet given back.
std::atomic<long long> charged[reserved_descriptors];

// A closed file that still has a name, and the bytes it holds until its last name goes.
struct FileKey {
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
struct HeldBytes {
  FileKey file;
  long long bytes = 0;
};
constexpr int held_files = 4096;
HeldBytes held[held_files];
std::mutex held_mutex;

void settle_on_close(int fd, long long bytes) {
  if (bytes <= 0) return;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  if (status.st_nlink == 0) {
    free_bytes.fetch_add(bytes);
    return;
  }
  const std::lock_guard<std::mutex> lock(held_mutex);
  for (HeldBytes& entry : held) {
    if (entry.bytes == 0 || (entry.file.device == status.st_dev && entry.file.inode == status.st_ino)) {
      entry.file = {status.st_dev, status.st_ino};
      entry.bytes += bytes;
      return;
    }
  }
}

// The file that `path` names when it is a regular file with one name; none (0, 0) otherwise.
FileKey last_name_of(int directory, const char* path) {
  struct stat status {};
  if (free_bytes.load() < 0 || ::fstatat(directory, path, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return {};
  }
  return {status.st_dev, status.st_ino};
}

// The bytes of a closed file whose last name is gone come back to the free bytes.
void give_back(const FileKey& file) {
  if (file.inode == 0) return;
  const std::lock_guard<std::mutex> lock(held_mutex);
  for (HeldBytes& entry : held) {
    if (entry.bytes != 0 && entry.file.device == file.device && entry.file.inode == file.inode) {
      free_bytes.fetch_add(entry.bytes);
      entry = {};
      return;
    }
  }
}

bool is_regular_file(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// errno for an open with these flags to fail with, or 0 to let it through.
int open_fault(int flags) {
  if (!creates(flags)) return 0;
  if (const long long error = setting("FAULT_CREATE_ERRNO", 0); error != 0) return static_cast<int>(error);
  if ((flags & O_TMPFILE) == O_TMPFILE && setting("FAULT_NO_TMPFILE", 0) != 0) return EOPNOTSUPP;
  return 0;
}

// Moves FAULT_RENAME_FROM over FAULT_RENAME_TO once, at the first open that creates a file.
void rename_on_first_create(int flags) {
  if (!creates(flags) || renamed.exchange(true)) return;
  const char* from = std::getenv("FAULT_RENAME_FROM");
  const char* to = std::getenv("FAULT_RENAME_TO");
  if (from != nullptr && to != nullptr) ::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

int checked_openat(int directory, const char* path, int flags, mode_t mode) {
  rename_on_first_create(flags);
  if (const int error = open_fault(flags); error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, directory, path, flags, mode));
}

mode_t mode_argument(int flags, va_list arguments) {
  return creates(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

// A rename onto a file named FAULT_MOVE_FAILS fails with EACCES.
bool move_fails(const char* target) {
  const char* name = std::getenv("FAULT_MOVE_FAILS");
  if (name == nullptr || *name == '\0' || target == nullptr) return false;
  const char* slash = std::strrchr(target, '/');
  return std::strcmp(slash == nullptr ? target : slash + 1, name) == 0;
}

// ---------------------------------------------------------------------------------------------
// FAULT_KILL_BEFORE: a kill between two steps of giving a picture its name.

struct KillPoint {
  char call[16] = {};
  long long nth = 0;
};

KillPoint kill_point(const char* setting_name) {
  KillPoint point;
  const char* text = std::getenv(setting_name);
  const char* colon = text == nullptr ? nullptr : std::strchr(text, ':');
  if (colon == nullptr || static_cast<std::size_t>(colon - text) >= sizeof point.call) return point;
  std::memcpy(point.call, text, static_cast<std::size_t>(colon - text));
  point.nth = std::atoll(colon + 1);
  return point;
}

const KillPoint killed_before = kill_point("FAULT_KILL_BEFORE");
const KillPoint stopped_before = kill_point("FAULT_STOP_BEFORE");
std::atomic<long long> link_calls{0};
std::atomic<long long> rename_calls{0};

bool is_point(const KillPoint& point, const char* call, long long nth) {
  return point.nth > 0 && nth == point.nth && std::strcmp(point.call, call) == 0;
}

// Counts a call of the kind `call`, and kills or stops the process when it is the one named.
void count_call(const char* call, std::atomic<long long>& calls) {
  const long long nth = calls.fetch_add(1) + 1;
  if (is_point(killed_before, call, nth)) ::syscall(SYS_kill, ::getpid(), SIGKILL);
  // Sent to the calling thread, which then stops before it goes on; sent to the process, the
  // signal may be taken by another thread while this one makes the call it was to stop before.
  if (is_point(stopped_before, call, nth)) ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGSTOP);
}

}  // namespace

extern "C" {

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  count_call("link", link_calls);
  if (move_fails(to)) {
    errno = EACCES;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_directory, from, to_directory, to, flags));
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags) {
  count_call("rename", rename_calls);
  if (move_fails(to)) {
    errno = EACCES;
    return -1;
  }
  // The file replaced loses its name.
  const FileKey replaced = last_name_of(to_directory, to);
  const FileKey moved = last_name_of(from_directory, from);
  const int result = static_cast<int>(::syscall(SYS_renameat2, from_directory, from, to_directory, to, flags));
  if (result == 0 && !(replaced.device == moved.device && replaced.inode == moved.inode)) give_back(replaced);
  return result;
}

ssize_t getrandom(void* buffer, size_t count, unsigned flags) {
  if (next_random.load() < 0) return ::syscall(SYS_getrandom, buffer, count, flags);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // One number for each 4 bytes asked for, taken at once.
  long long next = next_random.fetch_add(static_cast<long long>((count + 3) / 4));
  for (size_t i = 0; i < count; ++i) {
    if (i % 4 == 0 && i > 0) ++next;
    bytes[i] = static_cast<std::uint8_t>(static_cast<unsigned long long>(next) >> (8 * (i % 4)));
  }
  return static_cast<ssize_t>(count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  std::atomic<long long>& budget = write_budget();
  if (budget.load() < 0 || !is_regular_file(fd)) return ::syscall(SYS_write, fd, buffer, count);
  const auto wanted = static_cast<long long>(count);
  const bool tracked = fd >= 0 && fd < reserved_descriptors;
  const long long from_reserved = tracked ? take(reserved[fd], wanted) : 0;
  const long long from_budget = take(budget, wanted - from_reserved);
  const long long allowed = from_reserved + from_budget;
  if (count > 0 && allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t written = ::syscall(SYS_write, fd, buffer, static_cast<size_t>(allowed));
  // What was not written goes back where it came from, the free bytes first.
  const long long unused = written > 0 ? allowed - written : allowed;
  const long long unused_free = unused < from_budget ? unused : from_budget;
  if (unused_free > 0) budget.fetch_add(unused_free);
  if (tracked && unused > unused_free) reserved[fd].fetch_add(unused - unused_free);
  if (tracked) charged[fd].fetch_add(from_budget - unused_free);
  return written;
}

ssize_t writev(int fd, const struct iovec* pieces, int piece_count) {
  // Through write, one piece at a time, so the budget applies alike.
  ssize_t total = 0;
  for (int i = 0; i < piece_count; ++i) {
    const ssize_t n = write(fd, pieces[i].iov_base, pieces[i].iov_len);
    if (n < 0) return total > 0 ? total : -1;
    total += n;
    if (static_cast<std::size_t>(n) < pieces[i].iov_len) break;
  }
  return total;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (setting("FAULT_NO_FALLOCATE", 0) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  std::atomic<long long>& budget = write_budget();
  if (budget.load() < 0 || !is_regular_file(fd) || fd < 0 || fd >= reserved_descriptors) {
    return static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, length));
  }
  if (!take_all(budget, length)) {
    errno = ENOSPC;
    return -1;
  }
  const int result = static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, length));
  if (result == 0) {
    reserved[fd].fetch_add(length);
    charged[fd].fetch_add(length);
  } else {
    budget.fetch_add(length);
  }
  return result;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) { return fallocate(fd, mode, offset, length); }

int close(int fd) {
  // A file closed before its reserved bytes are written gives them back (it is removed then).
  if (fd >= 0 && fd < reserved_descriptors) {
    const long long unused = reserved[fd].exchange(0);
    if (unused > 0) write_budget().fetch_add(unused);
    settle_on_close(fd, charged[fd].exchange(0) - (unused > 0 ? unused : 0));
  }
  return static_cast<int>(::syscall(SYS_close, fd));
}

int unlinkat(int directory, const char* path, int flags) {
  const FileKey removed = last_name_of(directory, path);
  const int result = static_cast<int>(::syscall(SYS_unlinkat, directory, path, flags));
  if (result == 0) give_back(removed);
  return result;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  return renameat2(from_directory, from, to_directory, to, 0);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return checked_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return checked_openat(AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return checked_openat(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return checked_openat(directory, path, flags, mode);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Threads that cannot be started.

namespace {

using ThreadStart = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The threads started so far, and the first that fails (0: none fails).
std::atomic<long long> threads_started{0};
const long long first_failing_thread = setting("FAULT_THREADS_FROM", 0);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (first_failing_thread > 0 && threads_started.fetch_add(1) + 1 >= first_failing_thread) return EAGAIN;
  static const auto real = reinterpret_cast<ThreadStart>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  return real(thread, attributes, start, argument);
}
