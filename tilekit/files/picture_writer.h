// tilekit picture writers: how the layer loop hands a picture, painted band by band, to the
// writer of a file format, and the turn that keeps the pictures of a run in writing order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "tilekit/platform/output_file.h"

namespace tilekit {

// Leaves rows first_row .. first_row + row_count - 1 of a picture in the band of a PictureWriter.
using BandFill = std::function<void(std::uint32_t first_row, std::uint32_t row_count)>;

// One picture's way through a writer, which keeps the pictures of a run in writing order: the
// writer creates the picture's file through the turn, reserves its space, writes it and commits
// it, in that order:
//
//   OutputFile file(path);
//   turn.create(file);
//   turn.reserve(bytes);   // or size_unknown
//   ... file.write(...) ...
//   turn.commit();
//
// Pictures written at once (side_by_side) reserve their space and take their names in writing
// order, and a write that finds the disk full asks the run what to do; a picture written alone
// does each step at once. A writer whose pictures are not files of its own (a test's, a fuzz
// target's) skips create and still reserves and commits. commit() before reserve() is the
// writer's mistake: std::logic_error.
class PictureTurn {
 public:
  // What the run's picture queue does at each step of a picture written beside others.
  struct Hooks {
    // Runs `step` (the reservation of the picture's space) only after the same step of every
    // picture before it in writing order has run, so that pictures written at once meet a full
    // disk in writing order; throws instead, dropping the picture, when one before it failed.
    std::function<void(const std::function<void()>& step)> in_writing_order;
    // Runs once every byte of the picture is written and before it takes its name: it may wait
    // for the pictures before it, or throw, which drops the picture.
    std::function<void()> before_commit;
    // Runs when a write of the picture finds the disk full (ENOSPC, EDQUOT): it may drop the
    // pictures written beside it that come after it (their files removed, which frees their
    // space) and wait for the ones before it; true has the write tried again where it failed,
    // false lets the failure stand. Throws instead, dropping the picture, when one before it
    // failed or ran out of space in its turn.
    std::function<bool()> when_full;
  };

  // The size to reserve for a file whose size is not known before it is written (PNG): nothing
  // is reserved, and the step still keeps its place in writing order.
  static constexpr std::uint64_t size_unknown = UINT64_MAX;

  // A picture written alone.
  PictureTurn() = default;
  // A picture written beside others, each on a thread of its own: `pictures_at_once` of them.
  explicit PictureTurn(Hooks hooks, unsigned pictures_at_once = 2)
      : side_by_side_(true), pictures_at_once_(pictures_at_once), hooks_(std::move(hooks)) {}
  PictureTurn(const PictureTurn&) = delete;
  PictureTurn& operator=(const PictureTurn&) = delete;

  // Other pictures of the run are written at the same time, each on a thread of its own: the
  // writer keeps to the calling thread, unless its threads leave room for a second one for every
  // picture written at once (pictures_at_once).
  bool side_by_side() const { return side_by_side_; }
  unsigned pictures_at_once() const { return pictures_at_once_; }

  // Creates the writer's file (OutputFile::create), with the run's answer to a full disk. The
  // file stays the writer's: it is removed when the write ends without commit(), at once also
  // where the turn lives on, and must outlive the turn's steps up to commit().
  void create(OutputFile& file);

  // Reserves the `bytes` of the file created (OutputFile::reserve; nothing for size_unknown or
  // without a file), in writing order.
  void reserve(std::uint64_t bytes);

  // The same for a writer's own reservation step, which may throw to fail the picture.
  void reserve_with(const std::function<void()>& step);

  // What a write that found the disk full does: the run's answer (Hooks::when_full), false for a
  // picture written alone.
  bool full_disk();

  // Waits for the pictures before it to take their names, then gives the file its name
  // (OutputFile::commit).
  void commit();

 private:
  bool side_by_side_ = false;
  unsigned pictures_at_once_ = 1;
  Hooks hooks_;
  OutputFile* file_ = nullptr;  // the file created, until commit()
  bool reserved_ = false;
};

// Writes whole pictures from bands of rows; a run's caller chooses it (the BMP file writer of
// bmp_file.h, the PNG writer of tilebatch). Each writer asks for the bands in the order its format needs them.
class PictureWriter {
 public:
  virtual ~PictureWriter() = default;
  // Writes the picture at `path` of width x height 4-byte pixels: fill(first_row, row_count)
  // leaves those canvas rows (top-down, width x 4 bytes each) in `band`, which holds at least one
  // row; the picture's file goes through `turn` (create, reserve, commit), which keeps it in
  // writing order among the pictures written beside it. Returns the bytes of the file written; ends the run with a Failure
  // when it cannot.
  virtual std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height,
                              std::span<std::uint8_t> band, const BandFill& fill, PictureTurn& turn) = 0;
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

}  // namespace tilekit
