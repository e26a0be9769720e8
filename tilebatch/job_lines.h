// The lines of the dry run (-n): one job a line, its fields (the map, then its other inputs)
// separated by tabs. A field is escaped so that the line is valid UTF-8 with no tab or newline
// inside a field, and it reads back to exactly the bytes of the path:
//   tab "\t", newline "\n", backslash "\\";
//   every other byte below 0x20, the byte 0x7F and every byte that is not part of a valid UTF-8
//   sequence (overlong forms, surrogates, code points above U+10FFFF, cut sequences) "\xHH" with
//   two lower-case hexadecimal digits;
//   every other byte as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tilebatch {

// The field of a path.
std::string escape_field(std::string_view text);

// The path of a field: false when the field holds a byte that escape_field never leaves bare (a
// tab, a newline, any other byte below 0x20, 0x7F, a byte outside valid UTF-8), or a backslash
// that starts none of the escapes above ("\x" takes exactly two lower-case hexadecimal digits).
// An escape of a byte that needs none ("\x41") reads back all the same.
bool unescape_field(std::string_view field, std::string& text);

// The line of a job's paths: their fields joined by tabs, then a newline.
std::string job_line(const std::vector<std::string>& paths);

// The paths of a line (its newline, and a carriage return before it, dropped): false when a field
// does not read back (unescape_field).
bool read_job_line(std::string_view line, std::vector<std::string>& paths);

}  // namespace tilebatch
