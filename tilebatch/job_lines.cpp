// Escaping the fields of the dry run's lines, and reading them back.
#include "job_lines.h"

#include <cerrno>
#include <cstdint>

#include "paths.h"
#include "tilekit/platform/input.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

namespace tilebatch {

// Needs at < text.size(), since the lead byte is read before any length check. A plain ASCII byte
// also gives 0, so callers must sort out bytes below 0x80 before they take 0 to mean invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // the range of the second byte, which rules out overlong forms,
  std::uint8_t high = 0xBF;  // surrogates and code points above U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes; after 0xED, one above 0x9F would land in the surrogates from U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so byte(1) and the bytes read in the loop below never lie past the
  // end of the text.
  if (left < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

namespace {

// Upper-case digits give -1 too, so "\x4A" is refused where "\x4a" is read.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string escape_field(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string field;
  field.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (byte == '\t') {
      field += "\\t";
    } else if (byte == '\n') {
      field += "\\n";
    } else if (byte == '\\') {
      field += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      field += static_cast<char>(byte);
    } else if (const std::size_t length = byte > 0x7F ? utf8_sequence_length(text, at) : 0; length != 0) {
      field.append(text.substr(at, length));
      // The whole sequence is consumed here, so the continue has to skip the single step at the
      // end of the loop.
      at += length;
      continue;
    } else {
      // Only this one byte is escaped, and the scan resumes at the next one, so a cut sequence
      // comes out byte by byte. For 0x1B the high half gives 1 and the low half b: "\x1b".
      field += "\\x";
      field += digits[byte >> 4];
      field += digits[byte & 0xF];
    }
    ++at;
  }
  return field;
}

// On false, text keeps what was decoded before the bad byte, so callers should use it only after
// true.
bool unescape_field(std::string_view field, std::string& text) {
  text.clear();
  for (std::size_t at = 0; at < field.size(); ++at) {
    const char c = field[at];
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte > 0x7F) {
      // Only valid UTF-8 stands as it is.
      const std::size_t length = utf8_sequence_length(field, at);
      if (length == 0) return false;
      text.append(field.substr(at, length));
      // The loop's own ++at adds the last byte of the sequence.
      at += length - 1;
      continue;
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    // Moves onto the character after the backslash; a backslash at the very end has none and is
    // refused.
    if (++at == field.size()) return false;
    switch (field[at]) {
      case 't': text += '\t'; break;
      case 'n': text += '\n'; break;
      case '\\': text += '\\'; break;
      case 'x': {
        // at stands on the x, so the x and two digits must remain. In "\x41" at is 1 and the size
        // 4, leaving exactly 3, and 4 * 16 + 1 gives 65, the letter A.
        if (field.size() - at < 3) return false;
        const int high = hex_digit(field[at + 1]);
        const int low = hex_digit(field[at + 2]);
        if (high < 0 || low < 0) return false;
        text += static_cast<char>(high * 16 + low);
        at += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string job_line(const std::vector<std::string>& paths) {
  std::string line;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) line += '\t';
    line += escape_field(paths[i]);
  }
  line += '\n';
  return line;
}

std::string job_line(const std::string& map, const std::vector<std::string>& inputs) {
  std::vector<std::string> paths{map};
  paths.insert(paths.end(), inputs.begin(), inputs.end());
  return job_line(paths);
}

// An empty line yields one empty path, not zero paths. On false, paths holds the fields read
// before the bad one.
bool read_job_line(std::string_view line, std::vector<std::string>& paths) {
  paths.clear();
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (;;) {
    const std::size_t tab = line.find('\t');
    std::string path;
    if (!unescape_field(line.substr(0, tab), path)) return false;
    paths.push_back(std::move(path));
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would leave the line
    // unchanged and repeat the last field forever.
    if (tab == std::string_view::npos) return true;
    line.remove_prefix(tab + 1);
  }
}

namespace {

// Reads all of the file open on `fd`; false with errno set when a read fails.
bool read_all(int fd, std::string& text) {
  // A read may return less than the buffer holds, so the loop goes on until a read returns 0.
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const std::int64_t got = tilekit::platform::read_some(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so it is simply tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

bool absolute_or_climbing(const std::string& path) {
  if (!path.empty() && is_separator(path[0])) return true;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') return true;
#endif
  // Compares whole path components: in "a/../b" the second runs from 2 to 4 and matches, while
  // "a..b" is a single component and passes.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string read_job_list(const std::string& path, Options& options) {
  namespace p = tilekit::platform;
  const bool standard_input = path == "-";
  const std::string shown = standard_input ? "standard input" : path;
  std::string text;
  const int fd = standard_input ? 0 : p::open_file(path.c_str(), tilekit::read_flags, 0);
  if (fd < 0) return tilekit::format_string("tilebatch: Could not open %s (%s)\n", path.c_str(), p::error_text(errno).c_str());
  const bool read = read_all(fd, text);
  // Saved before the file is closed, since closing may change errno.
  const int read_error = errno;
  if (!standard_input) p::close_file(fd);
  if (!read) return tilekit::format_string("tilebatch: Could not read %s (%s)\n", shown.c_str(), p::error_text(read_error).c_str());

  const bool tilejoin = options.program == Program::tilejoin;
  // The field count of a complete line, the map included.
  const std::size_t full = tilejoin ? 2 : 3;
  std::vector<std::vector<std::string>> listed;
  std::uint64_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    // Counted before empty lines are skipped, so the number in a message is the line's position in
    // the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto refuse = [&](const std::string& why) {
      return tilekit::format_string("tilebatch: %s:%llu: %s\n", shown.c_str(), static_cast<unsigned long long>(number),
                                    why.c_str());
    };
    std::vector<std::string> paths;
    for (std::size_t field = 1;; ++field) {
      const std::size_t tab = line.find('\t');
      std::string field_path;
      if (!unescape_field(line.substr(0, tab), field_path)) {
        return refuse(tilekit::format_string(
            "field %llu is not as -n writes it (a backslash that starts no \\t, \\n, \\\\ or \\xHH, or a bare byte "
            "below 0x20, 0x7F or outside UTF-8)",
            static_cast<unsigned long long>(field)));
      }
      // Two tabs in a row, or a tab at either end of the line, produce an empty field;
      // unescape_field accepts it, so it is caught here.
      if (field_path.empty()) return refuse(tilekit::format_string("field %llu is empty", static_cast<unsigned long long>(field)));
      paths.push_back(std::move(field_path));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (paths.size() != 1 && paths.size() != full) {
      return refuse(tilekit::format_string("%llu fields, but a %s line holds the map alone or the map and its %s (%llu fields)",
                                           static_cast<unsigned long long>(paths.size()), tilejoin ? "tilejoin" : "tilejoin2",
                                           tilejoin ? "layer table" : "two atlases", static_cast<unsigned long long>(full)));
    }
    // Only the map is checked, because the partner paths do not decide where pictures go. The
    // message escapes the path again so that a newline in it cannot split the message.
    if (!options.output_dir.empty() && absolute_or_climbing(paths[0])) {
      return refuse(tilekit::format_string("%s is absolute or climbs with .., so it has no place below -o %s",
                                           escape_field(paths[0]).c_str(), options.output_dir.c_str()));
    }
    listed.push_back(std::move(paths));
  }
  // Assigned only once every line has passed, so a refused list leaves options.listed as it was.
  options.listed = std::move(listed);
  return {};
}

}  // namespace tilebatch
