// Message lines on the standard error stream.
//
// Every message the programs print is one line, whatever the names in it hold: a name may
// contain a newline or other control bytes (POSIX file names may hold any byte but '/' and NUL),
// and those are shown escaped, so a script that reads the messages line by line sees one line per
// message.
#pragma once

#include <string>
#include <string_view>

namespace tilekit {

// The line that print_message writes for `text`, one message with or without its final newline:
// each byte below 0x20 and the byte 0x7F is written as "\x" and two lower-case hex digits, every
// other byte (backslashes and bytes of UTF-8 sequences included) as it is, then one newline.
std::string message_line(std::string_view text);

// Writes message_line(text) on the standard error stream (platform::write_error_stream).
void print_message(std::string_view text);

}  // namespace tilekit
