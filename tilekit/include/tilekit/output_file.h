// tilekit output file: a picture written beside its final path under a temporary name (or none)
// and moved over that path only when complete, removed on failure and on interruption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "tilekit/platform.h"

namespace tilekit {

// Leaves rows first_row .. first_row + row_count - 1 of a picture in the band of a PictureWriter.
using BandFill = std::function<void(std::uint32_t first_row, std::uint32_t row_count)>;

// How the layer loop hands one picture to a writer.
struct PictureTurn {
  // Other pictures of the run are written at the same time, each on a thread of its own: the
  // writer keeps to the calling thread.
  bool side_by_side = false;
  // When given, runs once every byte of the picture is written and before it takes its name: it
  // may wait for the pictures before it, or throw, which drops the picture.
  std::function<void()> before_commit;
  // When given, runs `step` (the reservation of the picture's space) only after the same step of
  // every picture before it in writing order has run, so that pictures written at once meet a
  // full disk in writing order; throws instead, dropping the picture, when one before it failed.
  std::function<void(const std::function<void()>& step)> in_writing_order;
  // When given, runs when a write of the picture finds the disk full (ENOSPC, EDQUOT): it may drop
  // the pictures written beside it that come after it (their files removed, which frees their
  // space) and wait for the ones before it; true has the write tried again where it failed,
  // false lets the failure stand. Throws instead, dropping the picture, when one before it
  // failed or ran out of space in its turn.
  std::function<bool()> when_full;
};

// Writes whole pictures from bands of rows; a run's caller chooses it (the BMP file writer of
// bmp.h today). Each writer asks for the bands in the order its format needs them.
class PictureWriter {
 public:
  virtual ~PictureWriter() = default;
  // Writes the picture at `path` of width x height 4-byte pixels: fill(first_row, row_count)
  // leaves those canvas rows (top-down, width x 4 bytes each) in `band`, which holds at least one
  // row; `turn` says whether other pictures are written beside it and what to do before the
  // picture takes its name. Returns the bytes of the file written; ends the run with a Failure
  // when it cannot.
  virtual std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height,
                              std::span<std::uint8_t> band, const BandFill& fill, const PictureTurn& turn) = 0;
  // How many pictures of one run the writer may write at once, each on a thread of its own (the
  // layer loop then calls write from that many threads at once); 1 keeps to one picture at a time.
  virtual unsigned pictures_at_once() const { return 1; }
  // The file name extension of the pictures, dot included.
  virtual const char* extension() const { return ".bmp"; }
  // True when the writer wants to know whether the atlas carries alpha: a run then finds out
  // (atlas_has_alpha) and tells it through atlas_alpha before the first picture. Finding out may
  // scan the whole atlas, so the BMP writer, which keeps every byte anyway, does not ask.
  virtual bool wants_atlas_alpha() const { return false; }
  virtual void atlas_alpha(bool /*has_alpha*/) {}
};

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
  // `path` must outlive the object.
  explicit OutputFile(const std::string& path) : path_(path) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file to write in the directory of the final path, resolved once. Ends the run
  // with "Could not open <path> (<reason>)" when it cannot.
  void create();

  // Reserves the disk space of a file of `bytes` bytes where the system can (every byte of it
  // must then be written); ends the run with "Could not write <path> (<reason>)" when the disk
  // or the file size limit has no room for it.
  void reserve(std::uint64_t bytes);

  // Has a write that finds the disk full ask `when_full` (see PictureTurn::when_full) whether to
  // try again before it gives up.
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
  // Links the unnamed file to the picture's name and closes it; false when the name is taken.
  bool link_to_own_name();
  // Gives up after a write that failed with `error`, unless the disk was full and when_full_ has
  // the write tried again.
  void after_failed_write(int error);

  const std::string& path_;
  platform::OutputPlace place_;
  bool place_open_ = false;
  std::string temporary_;  // the temporary name in the picture's directory, while it has one
  int slot_ = -1;          // its registration for deletion on interruption
  int fd_ = -1;
  bool replaces_ = false;  // a file stood under the picture's name when it was created
  std::function<bool()> when_full_;
};

}  // namespace tilekit
