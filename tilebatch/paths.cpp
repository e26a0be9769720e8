// Path helpers of tilebatch.
#include "paths.h"

#include "tilekit/platform/platform.h"
#include "tilekit/platform/wide_text.h"

#ifdef _WIN32
#include "tilekit/platform/windows_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tilebatch {

// Splits and joins paths as text, turns UTF-8 text into std::filesystem paths and back, and reads
// an exact range of bytes from a file. For Windows it also queries files, makes folders and lists
// them through the wide system calls, each path first passing through long_path_form. There, query
// is the base of the status and type functions, and create_directories relies on the "not found"
// type that failed_status gives. Directory entries answer from the attributes that the listing
// brought and go back to those queries for links only. Failures are told by a false result or the
// caller's error code.
bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// An empty directory gives the name alone, so that it stays relative instead of becoming "/name".
// A directory that ends in a separator gets no second one: "maps/" and "a" give "maps/a".
std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (is_separator(directory.back())) return directory + name;
  return directory + "/" + name;
}

// The result keeps its last separator: "maps/a" gives "maps/", and "a" gives an empty text.
// file_name_of counts on this, since it cuts off exactly as many characters as are returned here.
std::string directory_of(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1])) return path.substr(0, i);
  }
  return {};
}

std::string file_name_of(const std::string& path) { return path.substr(directory_of(path).size()); }

std::vector<std::string> texts_of(const std::vector<FilePath>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const FilePath& path : paths) texts.push_back(path.text());
  return texts;
}

#ifdef _WIN32
std::filesystem::path native_path(const std::string& path) {
  std::u16string wide;
  // Text that utf16_from_utf8 refuses still becomes a path, through the display conversion; the
  // caller is not told of the difference.
  if (!tilekit::utf16_from_utf8(path, wide)) wide = tilekit::utf16_for_display(path);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string utf8_path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return tilekit::utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}

bool read_file_at(const std::filesystem::path& path, std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
  const std::wstring wide = tilekit::platform::long_path_form(path.native());
  std::FILE* file = wide.empty() ? nullptr : ::_wfopen(wide.c_str(), L"rb");
  if (file == nullptr) return false;
  // The range check comes before the cast, as the seek takes a signed offset. Seeking past the end
  // can succeed, and it is then the short fread that makes the result false; `bytes` may be partly
  // filled by then.
  const bool ok = offset <= INT64_MAX && ::_fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0 &&
                  std::fread(bytes, 1, count, file) == count;
  std::fclose(file);
  return ok;
}

namespace files {

namespace {

// Must be called right after the failed call, before another system call replaces the code. The
// generic category lets failed_status compare the result with std::errc values.
std::error_code last_error() {
  return {tilekit::platform::errno_from_windows(::GetLastError()), std::generic_category()};
}

// The long-path form of a path for the system's wide calls; empty with `error` set when there is
// none.
std::wstring system_path(const std::filesystem::path& path, std::error_code& error) {
  std::wstring wide = tilekit::platform::long_path_form(path.native());
  if (wide.empty()) error.assign(errno, std::generic_category());
  return wide;
}

// Attributes and times of what `path` names, and for a reparse point its tag: links followed, or
// with FILE_FLAG_OPEN_REPARSE_POINT the link itself. Opened with no access asked, only
// attributes, so that files others hold open are told too.
bool query(const std::filesystem::path& path, DWORD flags, BY_HANDLE_FILE_INFORMATION& info, DWORD& reparse_tag,
           std::error_code& error) {
  error.clear();
  const std::wstring wide = system_path(path, error);
  if (wide.empty()) return false;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it, queries of
  // directories would fail.
  const HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return false;
  }
  bool queried = ::GetFileInformationByHandle(handle, &info) != 0;
  reparse_tag = 0;
  // The tag takes a second call, made for reparse points only; for other files it stays 0. If that
  // call fails, the whole query fails, although `info` is already filled.
  if (queried && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    queried = ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    reparse_tag = tag.ReparseTag;
  }
  // Taken before the handle is closed, because CloseHandle may change the last error.
  if (!queried) error = last_error();
  ::CloseHandle(handle);
  return queried;
}

bool query_followed(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info, std::error_code& error) {
  DWORD reparse_tag = 0;
  return query(path, 0, info, reparse_tag, error);
}

bool directory_attributes(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool regular_attributes(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The links that tilebatch takes as links: symbolic links and junctions.
bool link_reparse_point(DWORD attributes, DWORD reparse_tag) {
  // Reparse points with other tags count as plain files or folders, by their attributes. The
  // attribute is tested first because the tag means nothing without it.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The status of a file of these attributes (other than a link): its type, and read-only as the
// lack of write permissions.
std::filesystem::file_status status_of(DWORD attributes) {
  namespace fs = std::filesystem;
  // A device that is no directory is what remains for "unknown".
  const fs::file_type type = directory_attributes(attributes) ? fs::file_type::directory
                             : regular_attributes(attributes) ? fs::file_type::regular
                                                              : fs::file_type::unknown;
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  // A read-only file gets 0777 without 0222, that is 0555.
  return fs::file_status(type, (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? fs::perms::all & ~write : fs::perms::all);
}

// The status of a path that could not be queried: "not found" when it names nothing, as the
// standard library says.
std::filesystem::file_status failed_status(const std::error_code& error) {
  namespace fs = std::filesystem;
  // Failures other than these two, such as a denied access, give "none", so that
  // create_directories does not take an unreadable folder for a missing one.
  const bool nothing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
  return fs::file_status(nothing ? fs::file_type::not_found : fs::file_type::none);
}

}  // namespace

// False means either another type or a failed query; only `error` tells the two apart.
bool is_directory(const std::filesystem::path& path, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  return query_followed(path, info, error) && directory_attributes(info.dwFileAttributes);
}

bool is_regular_file(const std::filesystem::path& path, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  return query_followed(path, info, error) && regular_attributes(info.dwFileAttributes);
}

std::filesystem::file_time_type last_write_time(const std::filesystem::path& path, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!query_followed(path, info, error)) return std::filesystem::file_time_type::min();
  // 100-nanosecond steps since 1601, of which 11,644,473,600 seconds come before 1970.
  const std::int64_t steps =
      static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 | info.ftLastWriteTime.dwLowDateTime);
  // For example, 116444736010000000 steps less the offset leave 10,000,000, which times 100 is
  // 1,000,000,000 ns: one second after 1970 began.
  const std::chrono::sys_time<std::chrono::nanoseconds> time{
      std::chrono::nanoseconds{(steps - INT64_C(116444736000000000)) * 100}};
  return std::chrono::file_clock::from_sys(time);
}

std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  // `error` stays set even when the type is "not found", so a caller that accepts a missing file
  // must look at the type.
  if (!query_followed(path, info, error)) return failed_status(error);
  return status_of(info.dwFileAttributes);
}

std::filesystem::file_status symlink_status(const std::filesystem::path& path, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD reparse_tag = 0;
  // The link itself is opened, so one whose target is gone is still reported as a symlink.
  if (!query(path, FILE_FLAG_OPEN_REPARSE_POINT, info, reparse_tag, error)) return failed_status(error);
  if (link_reparse_point(info.dwFileAttributes, reparse_tag)) {
    return std::filesystem::file_status(std::filesystem::file_type::symlink, std::filesystem::perms::all);
  }
  return status_of(info.dwFileAttributes);
}

// Climbs from the path to the nearest folder that exists, then makes the missing ones on the way
// back down. If the folder is already there, the result is false with `error` clear.
bool create_directories(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  std::wstring wide = system_path(path, error);
  if (wide.empty()) return false;
  // The root that every folder of the path lies in, its separator included: \\?\C:\,
  // \\?\UNC\server\share\ or \\?\Volume{...}\.
  std::size_t root = 4;
  for (int names = wide.compare(4, 4, L"UNC\\") == 0 ? 3 : 1; names > 0 && root < wide.size(); --names) {
    const std::size_t separator = wide.find(L'\\', root);
    root = separator == std::wstring::npos ? wide.size() : separator + 1;
  }
  while (wide.size() > root && wide.back() == L'\\') wide.pop_back();
  // The missing folders, the deepest first, up to the first one there.
  std::vector<std::wstring> missing;
  for (std::wstring at = wide;;) {
    const std::filesystem::file_status found = files::status(at, error);
    if (std::filesystem::is_directory(found)) break;
    if (found.type() != std::filesystem::file_type::not_found) {
      // A query that succeeded on something other than a folder left no error, so one is set here;
      // the error of a failed query is kept.
      if (!error) error.assign(ENOTDIR, std::generic_category());
      return false;
    }
    const std::size_t separator = at.rfind(L'\\');
    if (at.size() <= root || separator == std::wstring::npos) return false;  // no root to make them in
    missing.push_back(at);
    at.resize(std::max(separator, root));
  }
  // Looking up the missing folders left a "not found" error behind, which must not reach the
  // caller as a failure.
  error.clear();
  // Runs backwards, parents first, because CreateDirectoryW makes only the last folder of a path.
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::CreateDirectoryW(folder->c_str(), nullptr) != 0) continue;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
      // Made by another meanwhile, or a file of that name.
      std::error_code type_error;
      // A separate error code, so that this check does not touch the caller's.
      if (files::is_directory(*folder, type_error)) continue;
      error.assign(EEXIST, std::generic_category());
    } else {
      error.assign(tilekit::platform::errno_from_windows(code), std::generic_category());
    }
    return false;
  }
  return !missing.empty();
}

bool directory_entry::is_symlink(std::error_code& error) const {
  error.clear();
  return link_reparse_point(attributes_, reparse_tag_);
}

// For a link the target is queried anew, so a link to nothing gives "not found" with `error` set.
std::filesystem::file_status directory_entry::status(std::error_code& error) const {
  if (!is_symlink(error)) return status_of(attributes_);
  return files::status(path_, error);
}

std::filesystem::file_status directory_entry::symlink_status(std::error_code& error) const {
  if (!is_symlink(error)) return status_of(attributes_);
  return std::filesystem::file_status(std::filesystem::file_type::symlink, std::filesystem::perms::all);
}

// An entry that is no link is told by the listing; a link by what it points to.
bool directory_entry::is_directory(std::error_code& error) const {
  if (!is_symlink(error)) return directory_attributes(attributes_);
  return files::is_directory(path_, error);
}

bool directory_entry::is_regular_file(std::error_code& error) const {
  if (!is_symlink(error)) return regular_attributes(attributes_);
  return files::is_regular_file(path_, error);
}

// The system's search of a folder, and the entry it is at.
struct directory_iterator::Search {
  // Owned by this object and closed by FindClose; copying is deleted because two owners would
  // close the same handle twice.
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::filesystem::path folder;
  directory_entry entry;
  WIN32_FIND_DATAW found{};
  Search() = default;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
  }
  // Takes the entry found unless it is "." or "..": false then.
  bool take() {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") return false;
    // dwReserved0 holds the reparse tag only when the attributes mark a reparse point, which
    // link_reparse_point checks before using it.
    entry = directory_entry(folder / std::wstring(name), found.dwFileAttributes, found.dwReserved0);
    return true;
  }
};

directory_iterator::directory_iterator(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  std::wstring pattern = system_path(folder, error);
  if (pattern.empty()) return;
  if (pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  auto search = std::make_shared<Search>();
  // The folder as the caller gave it, not the long-path form, so that the entries' paths begin
  // with the caller's own spelling.
  search->folder = folder;
  search->handle = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &search->found, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
  if (search->handle == INVALID_HANDLE_VALUE) {
    // Saved at once, since the is_directory query below makes system calls of its own.
    const DWORD code = ::GetLastError();
    // A folder with no entries at all (the root of an empty drive) finds no file; anything else
    // that finds nothing is no folder to list.
    if (code == ERROR_FILE_NOT_FOUND && files::is_directory(folder, error)) return;
    error.assign(tilekit::platform::errno_from_windows(code), std::generic_category());
    return;
  }
  // Set only once the search has an entry; the early returns above leave it null, which increment
  // treats as the end.
  search_ = std::move(search);
  if (!search_->take()) increment(error);
}

// Needs a search that is still running: once increment has reset search_, there is no entry to
// refer to.
const directory_entry& directory_iterator::operator*() const { return search_->entry; }

// Steps until take() accepts an entry, passing over "." and "..". The end and a failure both drop
// the search, so only `error` tells a listing cut short from a complete one.
directory_iterator& directory_iterator::increment(std::error_code& error) {
  error.clear();
  while (search_ != nullptr) {
    if (::FindNextFileW(search_->handle, &search_->found) == 0) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_NO_MORE_FILES) error.assign(tilekit::platform::errno_from_windows(code), std::generic_category());
      search_.reset();
    } else if (search_->take()) {
      break;
    }
  }
  return *this;
}

}  // namespace files
#else
std::filesystem::path native_path(const std::string& path) { return std::filesystem::path(path); }

std::string utf8_path(const std::filesystem::path& path) { return path.native(); }

bool read_file_at(const std::filesystem::path& path, std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
  // Refuses a range that would run past INT64_MAX before an offset is cast to the signed off_t.
  // The count is subtracted from the limit because adding it to a huge offset could wrap round.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - count) return false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < count) {
    // pread may return fewer bytes than asked, so each turn goes on from `done`: if 100 are wanted
    // and 60 come, the next call asks for 40 at offset + 60.
    const ssize_t n = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative value an error; both leave `done` short of
    // `count`, so the result is false.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == count;
}
#endif

}  // namespace tilebatch
