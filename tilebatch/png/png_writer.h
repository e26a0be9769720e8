// tilebatch's PNG pictures: a PictureWriter that deflates the canvas band by band and streams the
// compressed bytes into a tilekit::OutputFile, so that a picture costs one band and the
// compressor's state in memory and is replaced atomically like the BMP pictures. A large picture
// written alone may be deflated in pieces by several threads into one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tilekit/files/picture_writer.h"

namespace tilebatch {

// True when this build can write PNG (zlib was found); false in a build without it.
bool png_supported();

// The image data of a piece that one thread deflates, in whole rows (at least one).
inline constexpr std::size_t png_piece_bytes = std::size_t{512} << 10;


// Writes PNG pictures through tilekit::OutputFile (atomic replace, clean-up, the programs'
// "Could not open/write <path> (<reason>)" failures). RGBA 8-bit when set_alpha(true) (the
// canvas's fourth byte is the alpha), RGB 8-bit otherwise; rows asked top-down.
//
// `threads`: the threads that may work on one picture written alone, the caller's included; with
// more than one, a picture of at least two pieces of `piece_bytes` has its pieces deflated by
// up to threads - 1 threads of its own while the caller paints the next rows and writes the
// pieces done, in order. A picture written beside others keeps to the caller's thread.
class PngFileWriter final : public tilekit::PictureWriter {
 public:
  explicit PngFileWriter(unsigned threads = 1, std::size_t piece_bytes = png_piece_bytes)
      : threads_(threads == 0 ? 1 : threads), piece_bytes_(piece_bytes) {}
  void set_alpha(bool rgba);
  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::span<std::uint8_t> band, const tilekit::BandFill& fill,
                        tilekit::PictureTurn& turn) override;

 private:
  bool alpha_ = false;
  unsigned threads_;
  std::size_t piece_bytes_;
};

}  // namespace tilebatch
