// File reading steps shared inside tilekit.
#pragma once

#include <cstdint>
#include <string>

#include "tilekit/platform/input.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

namespace tilekit {

// Opens a file read-only and takes its status and origin; ends the run with "Could not open" when
// it cannot be opened or is a directory.
int open_for_reading(const std::string& path, platform::FileStatus& status, InputOrigin& origin);

// Reads up to `count` bytes into buffer, looping until the count is met or the file ends; returns
// the bytes read. Ends the run with "Could not read" on a read error.
std::uint64_t read_up_to(const std::string& path, int fd, std::uint8_t* buffer, std::uint64_t count);

// The same from `offset` bytes into the file, whatever its position.
std::uint64_t read_up_to_at(const std::string& path, int fd, std::uint8_t* buffer, std::uint64_t count,
                            std::uint64_t offset);

// Closes a descriptor when the reading step ends, also when a refusal ends it early, so that a
// caller that catches refusals (a test, a fuzz target) does not run out of descriptors.
struct ClosesOnExit {
  explicit ClosesOnExit(int descriptor) : fd(descriptor) {}
  ClosesOnExit(const ClosesOnExit&) = delete;
  ClosesOnExit& operator=(const ClosesOnExit&) = delete;
  ~ClosesOnExit() { platform::close_file(fd); }
  const int fd;
};

}  // namespace tilekit
