// The output file: temporary name, atomic replace, clean-up on failure and on interruption.
#include "tilekit/platform/output_file.h"

#include <cerrno>

#include "tilekit/base/text.h"

namespace tilekit {

namespace {

// Tries at a fresh temporary name before the picture is given up as one that cannot be opened.
constexpr unsigned temporary_name_tries = 100;

// A failure for want of space on the disk or in a quota, which other files may give back; the
// file size limit (EFBIG) binds each file alone, and stays final.
bool is_full_disk(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

// A failure to create an unnamed file that only says the system or the file system has none
// (old kernels, some file systems, other systems); any other is the directory's and final.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS; }

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) platform::close_file(fd_);
  if (!temporary_.empty()) {
    const platform::InterruptionsHeld held;
    platform::remove_temporary(place_, temporary_.c_str());
    platform::unregister_temporary(slot_);
  }
  if (place_open_) platform::close_place(place_);
}

void clean_up_on_interruption() { platform::watch_for_interruption(); }

void OutputFile::open_place() {
  if (platform::open_place(path_.c_str(), place_) != 0) give_up("open", errno);
  place_open_ = true;
}

void OutputFile::create() {
  open_place();
  open_checked(false);
}

void OutputFile::create_new() {
  open_place();
  fd_ = platform::open_unnamed(place_, -1);
  if (fd_ >= 0) {
    checked_ = false;
    return;
  }
  if (!no_unnamed_files(errno)) give_up("open", errno);
  open_checked(true);
}

void OutputFile::open_checked(bool unnamed_failed) {
  int kept_mode = -1;
  if (const int error = platform::check_replaceable(place_, kept_mode); error != 0) {
    give_up("open", error);
  }
  replaces_ = kept_mode >= 0;
  if (!unnamed_failed) {
    fd_ = platform::open_unnamed(place_, kept_mode);
    if (fd_ >= 0) return;
    if (!no_unnamed_files(errno)) give_up("open", errno);
  }
  // Without unnamed files, a named one.
  take_temporary_name([&](const char* name) {
    fd_ = platform::open_temporary(place_, name, kept_mode);
    return fd_ >= 0 ? 0 : -1;
  });
}

void OutputFile::give_up(const char* action, int error) const {
  fail("Could not %s %s (%s)\n", action, path_.c_str(), platform::error_text(error).c_str());
}

void OutputFile::reserve(std::uint64_t bytes) {
  if (const int error = platform::reserve_space(fd_, bytes); error != 0) give_up("write", error);
}

void OutputFile::after_failed_write(int error) {
  if (!is_full_disk(error) || !when_full_ || !when_full_()) give_up("write", error);
}

void OutputFile::write(const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const std::int64_t n = platform::write_some(fd_, data, count);
    if (n <= 0) {
      after_failed_write(n == 0 ? ENOSPC : errno);
      continue;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
}

void OutputFile::write_gathered(platform::WritePiece* pieces, std::size_t count) {
  while (count > 0) {
    const std::int64_t n = platform::write_gathered(fd_, pieces, count);
    if (n <= 0) {
      after_failed_write(n == 0 ? ENOSPC : errno);
      continue;
    }
    auto done = static_cast<std::size_t>(n);
    for (; count > 0 && done >= pieces->size; --count, ++pieces) done -= pieces->size;
    if (count > 0) {
      pieces->data = static_cast<const std::uint8_t*>(pieces->data) + done;
      pieces->size -= done;
    }
  }
}

void OutputFile::commit() {
  // An unnamed file for a new picture is linked straight to the picture's name, so that no
  // temporary name ever exists. Linking never replaces, so a file that replaces another (or
  // whose name was taken meanwhile) gets a temporary name first, and the move replaces.
  if (temporary_.empty() && !replaces_ && link_to_own_name()) return;
  if (!checked_) {
    // The name was taken after all: checked now, as create() would have, and the file given the
    // permission bits of the one it replaces.
    int kept_mode = -1;
    if (const int error = platform::check_replaceable(place_, kept_mode); error != 0) give_up("open", error);
    platform::give_kept_mode(fd_, kept_mode);
    checked_ = true;
  }
  if (temporary_.empty()) {
    take_temporary_name([&](const char* name) { return platform::link_unnamed(fd_, place_, name); });
  }
  const int fd = fd_;
  fd_ = -1;
  if (platform::close_file(fd) != 0) give_up("write", errno);
  const platform::InterruptionsHeld held;
  // Moving into place creates the final name; a refusal there is the open failure of that name.
  if (platform::replace_file(place_, temporary_.c_str()) != 0) give_up("open", errno);
  platform::unregister_temporary(slot_);
  temporary_.clear();
}

bool OutputFile::link_to_own_name() {
  if (platform::link_to_picture(fd_, place_) != 0) {
    if (errno == EEXIST) return false;
    give_up("open", errno);
  }
  const int fd = fd_;
  fd_ = -1;
  platform::FileStatus linked;
  const bool known = platform::file_status(fd, linked);
  if (platform::close_file(fd) != 0) {
    // The file may not hold what was written: its name goes again, unless another file has
    // taken that name in the meantime.
    const int error = errno;
    platform::FileIdentity named;
    bool is_link = false;
    if (known && platform::entry_identity(path_.c_str(), named, is_link) && !is_link &&
        platform::same_file(named, linked.identity)) {
      (void)platform::remove_file(path_.c_str());
    }
    give_up("write", error);
  }
  return true;
}

// Gives the file a fresh name .tilejoin-<process id>-<8 random hex digits>.tmp in the picture's
// directory through `take`, which returns 0, or -1 with errno (EEXIST when the name is in use).
// Random digits: names planted in advance cannot block the run. The name is registered for
// deletion in the same step as it comes to exist.
template <typename Take>
void OutputFile::take_temporary_name(Take take) {
  for (unsigned attempt = 0; attempt < temporary_name_tries; ++attempt) {
    std::uint32_t bits = 0;
    if (!platform::random_bits(bits)) give_up("open", errno);
    std::string name = format_string(".tilejoin-%ld-%08x.tmp", platform::process_id(), static_cast<unsigned>(bits));
    const platform::InterruptionsHeld held;
    if (take(name.c_str()) == 0) {
      slot_ = platform::register_temporary(place_, name.c_str());
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST) give_up("open", errno);
  }
  give_up("open", EEXIST);
}

}  // namespace tilekit
