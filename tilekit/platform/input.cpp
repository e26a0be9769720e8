// Whole-file input: opening, reading to the end, origins, and the checks that use them.
#include "tilekit/platform/input.h"

#include <algorithm>
#include <cerrno>

#include "tilekit/platform/reading.h"

namespace tilekit {

namespace {

thread_local InputOpenWatch open_watch = nullptr;

}  // namespace

void watch_input_opens(InputOpenWatch watch) { open_watch = watch; }

int open_or_exit(const std::string& path, int flags, int mode) {
  if (open_watch != nullptr) open_watch(true);
  const int fd = platform::open_file(path.c_str(), flags, mode);
  const int error = errno;
  if (open_watch != nullptr) open_watch(false);
  if (fd == -1) {
    fail("Could not open %s (%s)\n", path.c_str(), platform::error_text(error).c_str());
  }
  return fd;
}

std::int64_t file_size(int fd) {
  platform::FileStatus status;
  if (!platform::file_status(fd, status)) return 0;
  return status.size;
}

void take_entry(const std::string& path, InputOrigin& origin) {
  // The entry is taken when the path names the very file that was read, or a link; a path that
  // names another file by then (a swap since the read) leaves it unknown, so that nothing else
  // is taken for the input.
  if (!origin.file.known) return;  // held in memory, or a pipe on Windows: no entry to query
  platform::FileIdentity entry;
  bool is_link = false;
  if (platform::entry_identity(path.c_str(), entry, is_link) && (is_link || platform::same_file(entry, origin.file))) {
    origin.entry = entry;
  }
}

// Opens a file for reading and refuses directories, which some systems let open() succeed on.
int open_for_reading(const std::string& path, platform::FileStatus& status, InputOrigin& origin) {
  const int fd = open_or_exit(path, read_flags, 0);
  if (!platform::file_status(fd, status)) {
    const int error = errno;
    platform::close_file(fd);
    fail("Could not open %s (%s)\n", path.c_str(), platform::error_text(error).c_str());
  }
  if (status.is_directory) {
    platform::close_file(fd);
    fail("Could not open %s (%s)\n", path.c_str(), platform::error_text(EISDIR).c_str());
  }
  origin = {};
  origin.file = status.identity;
  return fd;
}

namespace {

// Reads up to `count` bytes, calling read_some(to, most, done) until the count is met or the file
// ends; ends the run with "Could not read" on a read error.
template <typename ReadSome>
std::uint64_t read_all(const std::string& path, std::uint8_t* buffer, std::uint64_t count, ReadSome read_some) {
  std::uint64_t done = 0;
  while (done < count) {
    const std::int64_t n = read_some(buffer + done, static_cast<std::size_t>(count - done), done);
    if (n < 0) {
      const int error = errno;
      fail("Could not read %s (%s)\n", path.c_str(), platform::error_text(error).c_str());
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace

std::uint64_t read_up_to(const std::string& path, int fd, std::uint8_t* buffer, std::uint64_t count) {
  return read_all(path, buffer, count,
                  [fd](std::uint8_t* to, std::size_t most, std::uint64_t) { return platform::read_some(fd, to, most); });
}

std::uint64_t read_up_to_at(const std::string& path, int fd, std::uint8_t* buffer, std::uint64_t count,
                            std::uint64_t offset) {
  return read_all(path, buffer, count, [fd, offset](std::uint8_t* to, std::size_t most, std::uint64_t done) {
    return platform::read_some_at(fd, to, most, static_cast<std::int64_t>(offset + done));
  });
}

bool read_to_end(const std::string& path, int fd, std::vector<std::uint8_t>& bytes, std::uint64_t limit) {
  // The buffer doubles from 64 KiB, and never grows past limit + 1 bytes: one byte past the limit
  // is enough to know that the input is too large.
  constexpr std::uint64_t first_step = std::uint64_t{64} << 10;
  bytes.clear();
  std::uint64_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done > limit) return false;
      bytes.resize(static_cast<std::size_t>(std::min(std::max(2 * done, first_step), limit + 1)));
    }
    const std::uint64_t n = read_up_to(path, fd, bytes.data() + done, bytes.size() - done);
    done += n;
    if (done < bytes.size()) break;  // read_up_to stops short only at the end of the file
  }
  bytes.resize(static_cast<std::size_t>(done));
  return true;
}

InputOrigin read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
  platform::FileStatus status;
  InputOrigin origin;
  const ClosesOnExit file{open_for_reading(path, status, origin)};
  if (!status.is_regular) {
    if (!read_to_end(path, file.fd, bytes, max_stream_input_bytes)) fail("%s: Input larger than 8 GiB\n", path.c_str());
    return origin;
  }
  bytes.resize(static_cast<std::size_t>(status.size < 0 ? 0 : status.size));
  bytes.resize(static_cast<std::size_t>(read_up_to(path, file.fd, bytes.data(), bytes.size())));
  return origin;
}

void remove_input(const std::string& path, const InputOrigin& origin) {
  platform::FileIdentity now;
  bool is_link = false;
  if (!platform::entry_identity(path.c_str(), now, is_link) || !platform::same_file(now, origin.entry)) return;
  platform::remove_file(path.c_str());
}

void refuse_overwriting_inputs(const std::vector<std::string>& pictures, const std::vector<ReadInput>& inputs) {
  // Without an input from disk, no picture can be one; nothing to ask the system.
  if (std::none_of(inputs.begin(), inputs.end(), [](const ReadInput& input) { return input.origin.file.known; })) return;
  for (const std::string& picture : pictures) {
    platform::FileIdentity entry;
    bool is_link = false;
    if (!platform::entry_identity(picture.c_str(), entry, is_link)) continue;  // nothing there yet
    for (const ReadInput& input : inputs) {
      InputOrigin origin = input.origin;
      if (!origin.entry.known) take_entry(input.path, origin);
      if (platform::same_file(entry, origin.file) || platform::same_file(entry, origin.entry)) {
        fail("%s: Picture would overwrite the input file %s\n", picture.c_str(), input.path.c_str());
      }
    }
  }
}

}  // namespace tilekit
