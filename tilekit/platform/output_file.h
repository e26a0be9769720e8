// tilekit output file: a picture written beside its final path under a temporary name (or none)
// and moved over that path only when complete, removed on failure and on interruption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "tilekit/platform/platform.h"

namespace tilekit {

// Sets up, once per process, the removal of every OutputFile's temporary file when a signal that
// ends the process comes, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and the others of
// platform::ending_signals (Windows: Ctrl+C, Ctrl+Break, closing the console), and ignores
// SIGXFSZ, so that a write past the file size limit fails with "File too large" (see
// platform::watch_for_interruption). Each program's main calls it before anything is written and
// before it starts other threads; the clean-up then knows every temporary file of every thread.
void clean_up_on_interruption();

// A picture being written beside its final path: into a file with no name where the system
// offers one, otherwise into a named temporary file. An unnamed file for a new picture is linked
// straight to the picture's name, so nothing is left behind if the process dies, whatever kills
// it; one that replaces a file is linked to a temporary name just before the move, and only
// SIGKILL between the two can leave it there, whole. A temporary name is registered for deletion
// by the interruption handlers for as long as it exists. Until commit() moves the file over the
// picture, the destructor closes and deletes it, so a failure that ends the run leaves nothing
// behind.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file to write in the directory of the final path, resolved once. Ends the run
  // with "Could not open <path> (<reason>)" when it cannot.
  void create();
  // As create(), for a path that most likely names nothing yet (where many threads add files to
  // one folder): the name is not looked up first, a lookup that waits for the folder's lock, but
  // found taken when commit() links the file; a file that replaces another then gets the checks,
  // the permission bits and the move that create() gives it, and the same messages.
  void create_new();

  // Reserves the disk space of a file of `bytes` bytes where the system can (every byte of it
  // must then be written); ends the run with "Could not write <path> (<reason>)" when the disk
  // or the file size limit has no room for it.
  void reserve(std::uint64_t bytes);

  // Has a write that finds the disk full ask `when_full` (true: try the write again) before it
  // gives up; the picture turn of a picture written beside others sets it.
  void on_full_disk(std::function<bool()> when_full) { when_full_ = std::move(when_full); }

  // Writes all `count` bytes; ends the run with "Could not write <path> (<reason>)" on failure.
  void write(const std::uint8_t* data, std::size_t count);

  // Writes all the pieces, calling again after a call that stops short; the pieces are used up.
  void write_gathered(platform::WritePiece* pieces, std::size_t count);

  // Gives the complete file the picture's name (linked to it, or moved over it). Ends the run
  // with "Could not write" when the file cannot be closed, and with "Could not open" when it
  // cannot be linked or moved into place.
  void commit();

  // Ends the run with "Could not <action> <path> (<system's text for error>)", where action is
  // "open" or "write".
  [[noreturn]] void give_up(const char* action, int error) const;

 private:
  template <typename Take>
  void take_temporary_name(Take take);
  void open_place();
  // Checks the name, then creates the file unnamed (unless `unnamed_failed`) or named.
  void open_checked(bool unnamed_failed);
  // Links the unnamed file to the picture's name and closes it; false when the name is taken.
  bool link_to_own_name();
  // Gives up after a write that failed with `error`, unless the disk was full and when_full_ has
  // the write tried again.
  void after_failed_write(int error);

  const std::string path_;
  platform::OutputPlace place_;
  bool place_open_ = false;
  std::string temporary_;  // the temporary name in the picture's directory, while it has one
  int slot_ = -1;          // its registration for deletion on interruption
  int fd_ = -1;
  bool replaces_ = false;  // a file stood under the picture's name when it was created
  bool checked_ = true;    // the name was checked before the file was created
  std::function<bool()> when_full_;
};

}  // namespace tilekit
