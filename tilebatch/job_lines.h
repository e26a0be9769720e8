// The lines of the dry run (-n): one job a line, its fields (the map, then its other inputs)
// separated by tabs. A field is escaped so that the line is valid UTF-8 with no tab or newline
// inside a field, and it reads back to exactly the bytes of the path:
//   tab "\t", newline "\n", backslash "\\";
//   every other byte below 0x20, the byte 0x7F and every byte that is not part of a valid UTF-8
//   sequence (overlong forms, surrogates, code points above U+10FFFF, cut sequences) "\xHH" with
//   two lower-case hexadecimal digits;
//   every other byte as it is.
//
// --files-from reads such lines back as jobs: a list of one job a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace tilebatch {

// The length of the valid UTF-8 sequence of two to four bytes at text[at], or 0 when none
// starts there (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The field of a path.
std::string escape_field(std::string_view text);

// The path of a field: false when the field holds a byte that escape_field never leaves bare (a
// tab, a newline, any other byte below 0x20, 0x7F, a byte outside valid UTF-8), or a backslash
// that starts none of the escapes above ("\x" takes exactly two lower-case hexadecimal digits).
// An escape of a byte that needs none ("\x41") reads back all the same.
bool unescape_field(std::string_view field, std::string& text);

// The line of a job's paths: their fields joined by tabs, then a newline.
std::string job_line(const std::vector<std::string>& paths);

// The line of a job: its map, then its partner files.
std::string job_line(const std::string& map, const std::vector<std::string>& inputs);

// The paths of a line (its newline, and a carriage return before it, dropped): false when a field
// does not read back (unescape_field).
bool read_job_line(std::string_view line, std::vector<std::string>& paths);

// Reads the list of --files-from at `path` ("-": standard input) into options.listed, through
// the platform layer (on Windows the path is UTF-8, as every path of tilebatch). Each line that
// is not empty (once a carriage return before its newline is dropped) is a job: the map alone,
// or the map and all its partner files (tilejoin: the layer table; tilejoin2: both atlases), as
// -n writes them. Under -o (options.output_dir) a listed map keeps its path below the folder, so
// an absolute one, or one that climbs with "..", is refused. Returns the message line that
// refuses the list (the first bad line, with its number), or an empty text.
std::string read_job_list(const std::string& path, Options& options);

// True when the path cannot stand below another folder as written: absolute (on Windows also
// "\\server", "C:" with or without a separator after it), or with ".." for one of its folders.
bool absolute_or_climbing(const std::string& path);

}  // namespace tilebatch
