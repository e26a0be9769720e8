// Fuzz target: tilebatch's texts of names, on any bytes: the fields of the dry run's lines and
// their read-back, the --files-from list, and the report's JSON lines.
//
// Input: a separator byte, then names separated by it (any bytes but that one). Checks, against
// the rules of job_lines.h and report.h stated here directly:
// - escape_field gives the field the rules give (tab, newline and backslash escaped, the other
//   bytes below 0x20, 0x7F and every byte outside valid UTF-8 as \xHH, all else bare), and
//   unescape_field reads it back to the name; job_line and read_job_line carry a list of names;
// - unescape_field of any bytes (each name, taken as a field) accepts exactly the fields the
//   rules allow, with the bytes they name;
// - read_job_list of the whole input as a list file (tilejoin without -o, tilejoin2 with it)
//   either refuses it with the line of the first bad line, or lists exactly its lines' fields,
//   which escape back to lines that read the same;
// - report_line of a result made of the names is one line of valid JSON with its fields in order,
//   whose texts are the names with U+FFFD for each invalid UTF-8 sequence (each byte that begins
//   no valid sequence, or the longest start of one that is cut), and whose job field reads back
//   to the exact bytes, as do "kept" and "picture fields".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "job_lines.h"
#include "options.h"
#include "report.h"
#include "tilekit/base/text.h"

namespace {

using fuzz::require;
using Names = std::vector<std::string>;

// The length of the valid UTF-8 sequence at text[at] (1 for ASCII), or 0; with `prefix` the
// length of the longest start of a valid sequence found there instead, at least 1.
std::size_t utf8_length(std::string_view text, std::size_t at, bool prefix = false) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return prefix ? 1 : 0;
  }
  std::size_t good = 1;
  while (good < length && at + good < text.size()) {
    const std::uint8_t next = byte(good);
    if (good == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
    ++good;
  }
  if (good == length) return length;
  return prefix ? good : 0;
}

std::string reference_escape(std::string_view text) {
  std::string field;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    const std::size_t length = utf8_length(text, at);
    if (byte == '\t') {
      field += "\\t";
    } else if (byte == '\n') {
      field += "\\n";
    } else if (byte == '\\') {
      field += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F || length == 0) {
      field += tilekit::format_string("\\x%02x", byte);
    } else {
      field.append(text.substr(at, length));
      at += length;
      continue;
    }
    ++at;
  }
  return field;
}

std::optional<std::string> reference_unescape(std::string_view field) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string text;
  for (std::size_t at = 0; at < field.size();) {
    const auto byte = static_cast<std::uint8_t>(field[at]);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (byte != '\\') {
      const std::size_t length = utf8_length(field, at);
      if (length == 0) return std::nullopt;
      text.append(field.substr(at, length));
      at += length;
      continue;
    }
    const std::string_view rest = field.substr(at + 1);
    if (rest.starts_with('t') || rest.starts_with('n') || rest.starts_with('\\')) {
      text += rest[0] == 't' ? '\t' : rest[0] == 'n' ? '\n' : '\\';
      at += 2;
    } else if (rest.size() >= 3 && rest[0] == 'x' && hex(rest[1]) && hex(rest[2])) {
      text += static_cast<char>(std::stoi(std::string(rest.substr(1, 2)), nullptr, 16));
      at += 4;
    } else {
      return std::nullopt;
    }
  }
  return text;
}

// Each invalid UTF-8 sequence replaced by U+FFFD.
std::string replaced(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text, at);
    if (length != 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      at += utf8_length(text, at, true);
    }
  }
  return out;
}

void check_fields(const Names& names) {
  for (const std::string& name : names) {
    const std::string field = tilebatch::escape_field(name);
    require(field == reference_escape(name), "a name's field is escaped as the rules say");
    std::string back;
    require(tilebatch::unescape_field(field, back) && back == name, "a name's field reads back to the name");

    // The name taken as a field.
    const std::optional<std::string> expected = reference_unescape(name);
    const bool read = tilebatch::unescape_field(name, back);
    require(read == expected.has_value(), "a field is read exactly when the rules allow it");
    require(!read || back == *expected, "a field reads to the bytes its escapes name");
  }
  if (names.empty()) return;
  const std::string line = tilebatch::job_line(names);
  require(line.find('\n') == line.size() - 1, "a job's line ends at its one newline");
  Names back;
  require(tilebatch::read_job_line(line, back) && back == names, "a job's line reads back to its names");
}

// What read_job_list makes of `text`, by the rules of job_lines.h.
std::string expected_list(const std::string& text, const std::string& shown, bool tilejoin, const std::string& output_dir,
                          std::vector<Names>& listed) {
  const std::size_t full = tilejoin ? 2 : 3;
  std::uint64_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto refuse = [&](const std::string& why) {
      return "tilebatch: " + shown + ":" + std::to_string(number) + ": " + why + "\n";
    };
    Names paths;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      const std::optional<std::string> path =
          reference_unescape(std::string_view(line).substr(from, tab == std::string::npos ? tab : tab - from));
      const std::string field = std::to_string(paths.size() + 1);
      if (!path) {
        return refuse("field " + field +
                      " is not as -n writes it (a backslash that starts no \\t, \\n, \\\\ or \\xHH, or a bare byte "
                      "below 0x20, 0x7F or outside UTF-8)");
      }
      if (path->empty()) return refuse("field " + field + " is empty");
      paths.push_back(*path);
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (paths.size() != 1 && paths.size() != full) {
      return refuse(std::to_string(paths.size()) + " fields, but a " + (tilejoin ? "tilejoin" : "tilejoin2") +
                    " line holds the map alone or the map and its " + (tilejoin ? "layer table" : "two atlases") + " (" +
                    std::to_string(full) + " fields)");
    }
    // Absolute, or ".." for one of its folders (POSIX: '/' alone separates).
    bool climbs = paths[0].starts_with('/');
    for (std::size_t from = 0; !climbs && from <= paths[0].size();) {
      const std::size_t slash = std::min(paths[0].find('/', from), paths[0].size());
      climbs = paths[0].compare(from, slash - from, "..") == 0;
      from = slash + 1;
    }
    if (!output_dir.empty() && climbs) {
      return refuse(tilebatch::escape_field(paths[0]) + " is absolute or climbs with .., so it has no place below -o " +
                    output_dir);
    }
    listed.push_back(paths);
  }
  return "";
}

void check_list(const std::string& text) {
  const std::string path = (fuzz::scratch_directory() / "list.txt").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    require(out.good(), "the list file can be written");
  }
  for (const bool tilejoin : {true, false}) {
    tilebatch::Options options;
    options.program = tilejoin ? tilebatch::Program::tilejoin : tilebatch::Program::tilejoin2;
    if (!tilejoin) options.output_dir = "out";
    std::vector<Names> expected;
    const std::string expected_refusal = expected_list(text, path, tilejoin, options.output_dir, expected);
    const std::string refusal = tilebatch::read_job_list(path, options);
    require(refusal == expected_refusal, "list refusal '" + refusal + "', expected '" + expected_refusal + "'");
    if (!refusal.empty()) continue;
    require(options.listed == expected, "a list gives the fields of its lines");
    for (const Names& job : options.listed) {
      Names back;
      require(tilebatch::read_job_line(tilebatch::job_line(job), back) && back == job,
              "a listed job's line reads back to its names");
    }
  }
  std::filesystem::remove(path);
}

void check_report(const Names& names, std::uint8_t choice, std::size_t size) {
  tilebatch::MapResult result;
  const auto name = [&](std::size_t k) { return k < names.size() ? names[k] : std::string(); };
  result.map = name(0);
  for (std::size_t k = 1; k < std::min<std::size_t>(names.size(), 3); ++k) result.inputs.push_back(names[k]);
  static const char* const statuses[] = {"converted", "up to date", "failed", "interrupted", "passed over"};
  result.outcome = static_cast<tilebatch::Outcome>(choice % 5);
  result.message = name(3);
  // The names after the fourth: the first half notes, the rest pictures.
  for (std::size_t k = 4; k < names.size(); ++k) (k < 4 + (names.size() - 4) / 2 ? result.notes : result.pictures).push_back(names[k]);
  if (result.outcome == tilebatch::Outcome::up_to_date) result.kept = result.pictures;
  result.gallery = true;
  result.bytes = size;
  result.seconds = static_cast<double>(size) / 8;

  const std::string line = tilebatch::report_line(result);
  require(!line.empty() && line.find('\n') == line.size() - 1, "a report line ends at its one newline");
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    require(false, std::string("a report line is valid JSON: ") + error.what());
  }
  const bool passed_over = result.outcome == tilebatch::Outcome::passed_over;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  std::vector<std::string> expected_keys{"map", "inputs", "job", "status", "message", "notes", "pictures", "bytes", "seconds"};
  if (passed_over) expected_keys.erase(expected_keys.begin() + 2);
  // After the pictures: an up-to-date map's "kept", and "picture fields" where a picture's name
  // needs escaping.
  const bool escaped = std::any_of(result.pictures.begin(), result.pictures.end(),
                                   [](const std::string& picture) { return tilebatch::escape_field(picture) != picture; });
  const auto after_pictures = std::find(expected_keys.begin(), expected_keys.end(), "pictures") + 1;
  if (escaped) expected_keys.insert(after_pictures, "picture fields");
  if (result.outcome == tilebatch::Outcome::up_to_date) {
    expected_keys.insert(std::find(expected_keys.begin(), expected_keys.end(), "pictures") + 1, "kept");
  }
  require(keys == expected_keys, "a report line has its fields in order");

  const auto texts = [](const Names& list) {
    Names out;
    for (const std::string& text : list) out.push_back(replaced(text));
    return out;
  };
  require(json["map"] == replaced(result.map), "the map's name, with U+FFFD for invalid UTF-8");
  require(json["inputs"] == nlohmann::ordered_json(texts(result.inputs)), "the inputs' names, with U+FFFD for invalid UTF-8");
  require(json["status"] == statuses[choice % 5], "the status");
  require(result.message.empty() ? json["message"].is_null() : json["message"] == replaced(result.message),
          "the message, null for none");
  require(json["notes"] == nlohmann::ordered_json(texts(result.notes)) &&
              json["pictures"] == nlohmann::ordered_json(texts(result.pictures)),
          "the notes and pictures, with U+FFFD for invalid UTF-8");
  require(json["bytes"] == result.bytes, "the bytes");
  // The escaped lists read back to the names' bytes.
  for (const char* key : {"kept", "picture fields"}) {
    if (!json.contains(key)) continue;
    Names back;
    for (const auto& field : json[key]) {
      std::string text;
      require(field.is_string() && tilebatch::unescape_field(field.get<std::string>(), text), "an escaped picture reads back");
      back.push_back(text);
    }
    require(back == result.pictures, "the escaped pictures are the pictures' bytes");
  }
  if (!passed_over) {
    Names job;
    Names paths{result.map};
    paths.insert(paths.end(), result.inputs.begin(), result.inputs.end());
    require(json["job"].is_string() && tilebatch::read_job_line(json["job"].get<std::string>(), job) && job == paths,
            "the job field reads back to the names' bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Names names;
  if (!text.empty()) {
    for (std::size_t start = 1;;) {
      const std::size_t end = text.find(text[0], start);
      names.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  Names all = names;
  all.push_back(text);
  check_fields(all);
  check_list(text);
  check_report(names, text.empty() ? 0 : static_cast<std::uint8_t>(text[0]), size);
  return 0;
}
