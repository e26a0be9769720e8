// File reading steps shared inside tilekit.
#pragma once

#include <cstdint>
#include <string>

namespace tilekit {

// Opens a file read-only and takes its size; exits with "Could not open" when it cannot be opened
// or is a directory.
int open_for_reading(const std::string& path, std::int64_t& size);

// Reads up to `count` bytes into buffer, looping until the count is met or the file ends; returns
// the bytes read. Exits with "Could not read" on a read error.
std::uint64_t read_up_to(const std::string& path, int fd, std::uint8_t* buffer, std::uint64_t count);

}  // namespace tilekit
