// Paths as tilebatch handles them: 8-bit texts (bytes on POSIX, UTF-8 on Windows), joined and
// split with '/' (and '\' on Windows), and handed to the standard library's file calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tilebatch {

// `directory` and `name` joined by one separator; `name` alone when directory is empty.
std::string join_path(const std::string& directory, const std::string& name);

// The directory part of a path, its last separator included; empty for a bare name.
std::string directory_of(const std::string& path);

// The part after the last separator.
std::string file_name_of(const std::string& path);

// The path for the standard library, and back.
std::filesystem::path native_path(const std::string& path);
std::string utf8_path(const std::filesystem::path& path);

// Opens a file for reading bytes; nullptr when it cannot. Seeks to `offset`.
std::FILE* open_stdio(const std::string& path);
bool seek_stdio(std::FILE* file, std::uint64_t offset);

}  // namespace tilebatch
