// tilekit whole-file input: opening inputs, reading a file or a pipe whole, where an input came
// from, and the checks and deletions that use that origin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

namespace tilekit {

// Open mode of the inputs, in the runtime library's numbering (see platform.h).
inline constexpr int read_flags = platform::open_read_only | platform::open_binary;  // 0x8000

// Opens path with the given runtime-library flags and mode; on failure ends the run with
// "Could not open <path> (<system error text>)".
int open_or_exit(const std::string& path, int flags, int mode);

// Told on the thread that opens an input when the open begins (true) and when it has returned
// (false), once set for that thread by watch_input_opens (none by default): a batch front end
// learns so of a run that waits in the open of a named pipe that has no writer.
using InputOpenWatch = void (*)(bool opening);
void watch_input_opens(InputOpenWatch watch);

// Size in bytes of an open file (0 if the status query fails).
std::int64_t file_size(int fd);

// Where an input came from: the file as it was read, and the directory entry that its path named
// (the link itself where the path is a symbolic link), taken by take_entry only where a run needs
// it (to delete its inputs), as reading needs no more than the file. Not known for inputs held in
// memory; the entry is not known either when the path named another file by the time it was queried.
struct InputOrigin {
  platform::FileIdentity file;
  platform::FileIdentity entry;
};

// Takes the directory entry that `path` names now as the entry of the input read from it: the
// very file that was read, or a link. Right after the read, for a run that will delete the input.
void take_entry(const std::string& path, InputOrigin& origin);

// Most bytes read from an input that is not a regular file (a pipe): more than any valid input
// holds (a map of 65535 x 65535 cells at 2 bytes each, or an atlas of 4 GiB of pixels).
inline constexpr std::uint64_t max_stream_input_bytes = std::uint64_t{8} << 30;

// Reads a whole file into `bytes`, keeping only the bytes actually read, and returns its origin.
// A regular file is read up to its size; any other (a pipe, which has no size) to its end. A
// directory, a read error, or a stream of more than max_stream_input_bytes ends the run with a
// message naming the path.
InputOrigin read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes);

// Reads an open file to its end into `bytes`, in growing steps, since its size is not known.
// Returns false as soon as more than `limit` bytes came (`bytes` then holds limit + 1 of them);
// a read error ends the run with "Could not read".
bool read_to_end(const std::string& path, int fd, std::vector<std::uint8_t>& bytes, std::uint64_t limit);

// Deletes the input at `path` when the path still names the directory entry it was read from
// (origin.entry, taken by take_entry: the same file, or the same symbolic link, which is then what
// goes). Anything else there now, or nothing, or an entry never taken, is passed over like a file
// that cannot be deleted.
void remove_input(const std::string& path, const InputOrigin& origin);

// An input as a run read it: its path as used, and its origin.
struct ReadInput {
  std::string path;
  InputOrigin origin;
};

// Refuses a run whose pictures would replace an input, before anything is written: ends it with
// "<picture>: Picture would overwrite the input file <input>" when the directory entry that a
// picture's path names (a symbolic link not followed, since a picture replaces the link) is an
// input's file as it was read or the input's own entry (taken then, where not taken before, and
// only when something is there). A hard link of an input counts as the
// input. The first such picture in writing order and the first such input in reading order are
// named. Inputs held in memory have no origin and never meet a picture.
void refuse_overwriting_inputs(const std::vector<std::string>& pictures, const std::vector<ReadInput>& inputs);

}  // namespace tilekit
