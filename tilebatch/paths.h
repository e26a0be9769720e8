// Paths as tilebatch handles them: 8-bit texts (bytes on POSIX, UTF-8 on Windows), joined and
// split with '/' (and '\' on Windows), and handed to the standard library's file calls as the
// std::filesystem::path of a FilePath, which keeps the text beside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tilebatch {

// True for a separator of folders: '/' (and '\\' on Windows).
bool is_separator(char c);

// `directory` and `name` joined by one separator; `name` alone when directory is empty.
std::string join_path(const std::string& directory, const std::string& name);

// The directory part of a path, its last separator included; empty for a bare name.
std::string directory_of(const std::string& path);

// The part after the last separator.
std::string file_name_of(const std::string& path);

// The path for the standard library, and back.
std::filesystem::path native_path(const std::string& path);
std::string utf8_path(const std::filesystem::path& path);

// A path of tilebatch's jobs (a map, a partner file, a picture, the pictures' base or folder): the
// standard library's path, which every file call takes, with the 8-bit text it was made from,
// spelt as given (the command line, a line of --files-from) or as joined with '/' from a folder
// and a name listed in it. The text is what the programs' jobs take when a job runs and what
// messages, -n lines and reports show, exactly as given: on Windows a text that is no valid UTF-8
// has no path that gives it back.
class FilePath {
 public:
  FilePath() = default;
  explicit FilePath(std::string text) : path_(native_path(text)), text_(std::move(text)) {}
  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

// The texts of paths, in their order.
std::vector<std::string> texts_of(const std::vector<FilePath>& paths);

// The file queries of the job discovery and the making of -o folders, on paths from native_path,
// with the standard library's names and meaning; every failure comes back in `error`. POSIX: the
// standard library's own. Windows: the system's wide calls on the long-path form, since the
// runtime's calls under the standard library take no \\?\ path and none of 260 characters or
// more where the system's long-path setting is off (a folder listed there read as empty); a
// symbolic link or junction is a link (is_symlink, file_type::symlink), followed by status,
// is_directory and is_regular_file.
namespace files {
#ifdef _WIN32
std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& error);
std::filesystem::file_status symlink_status(const std::filesystem::path& path, std::error_code& error);
bool is_directory(const std::filesystem::path& path, std::error_code& error);
bool is_regular_file(const std::filesystem::path& path, std::error_code& error);
std::filesystem::file_time_type last_write_time(const std::filesystem::path& path, std::error_code& error);
// Makes the folder and those above it that are missing; true when it made the folder itself.
bool create_directories(const std::filesystem::path& path, std::error_code& error);

// An entry of a folder listing, with what the listing told of it.
class directory_entry {
 public:
  directory_entry() = default;
  directory_entry(std::filesystem::path path, std::uint32_t attributes, std::uint32_t reparse_tag)
      : path_(std::move(path)), attributes_(attributes), reparse_tag_(reparse_tag) {}
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::file_status status(std::error_code& error) const;
  std::filesystem::file_status symlink_status(std::error_code& error) const;
  bool is_symlink(std::error_code& error) const;
  bool is_directory(std::error_code& error) const;
  bool is_regular_file(std::error_code& error) const;

 private:
  std::filesystem::path path_;
  std::uint32_t attributes_ = 0;
  std::uint32_t reparse_tag_ = 0;
};

// The entries of a folder but "." and "..", read one at a time as it advances; the default one
// is the end. A failure of the listing sets the error of the step that meets it and ends it.
class directory_iterator {
 public:
  directory_iterator() = default;
  directory_iterator(const std::filesystem::path& folder, std::error_code& error);
  const directory_entry& operator*() const;
  directory_iterator& increment(std::error_code& error);
  bool operator==(const directory_iterator& other) const { return search_ == other.search_; }

 private:
  struct Search;
  std::shared_ptr<Search> search_;  // none at the end
};
#else
using std::filesystem::create_directories;
using std::filesystem::directory_entry;
using std::filesystem::directory_iterator;
using std::filesystem::is_directory;
using std::filesystem::is_regular_file;
using std::filesystem::last_write_time;
using std::filesystem::status;
using std::filesystem::symlink_status;
#endif
}  // namespace files

// Reads `count` bytes at `offset` of a file (POSIX: open, pread, close); false when it cannot be
// opened or read, or holds fewer bytes.
bool read_file_at(const std::filesystem::path& path, std::uint64_t offset, std::uint8_t* bytes, std::size_t count);

}  // namespace tilebatch
