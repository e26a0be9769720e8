// Path helpers of tilebatch.
#include "paths.h"

#include "tilekit/wide_text.h"

namespace tilebatch {

namespace {

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (is_separator(directory.back())) return directory + name;
  return directory + "/" + name;
}

std::string directory_of(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1])) return path.substr(0, i);
  }
  return {};
}

std::string file_name_of(const std::string& path) { return path.substr(directory_of(path).size()); }

#ifdef _WIN32
std::filesystem::path native_path(const std::string& path) {
  std::u16string wide;
  if (!tilekit::utf16_from_utf8(path, wide)) wide = tilekit::utf16_for_display(path);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string utf8_path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return tilekit::utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}

std::FILE* open_stdio(const std::string& path) { return ::_wfopen(native_path(path).c_str(), L"rb"); }

bool seek_stdio(std::FILE* file, std::uint64_t offset) {
  return offset <= INT64_MAX && ::_fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}
#else
std::filesystem::path native_path(const std::string& path) { return std::filesystem::path(path); }

std::string utf8_path(const std::filesystem::path& path) { return path.native(); }

std::FILE* open_stdio(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

bool seek_stdio(std::FILE* file, std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(INT64_MAX) && ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}
#endif

}  // namespace tilebatch
