// tilekit picture writers: how the layer loop hands a picture, painted band by band, to the
// writer of a file format, and the turn that keeps the pictures of a run in writing order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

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

}  // namespace tilekit
