// tilebatch's PNG pictures: a PictureWriter that deflates the canvas band by band and streams the
// compressed bytes into a tilekit::OutputFile, so that a picture costs one band and the
// compressor's state in memory and is replaced atomically like the BMP pictures.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tilekit/files/picture_writer.h"

namespace tilebatch {

// True when this build can write PNG (zlib was found); false in a build without it.
bool png_supported();

// Writes PNG pictures through tilekit::OutputFile (atomic replace, clean-up, the programs'
// "Could not open/write <path> (<reason>)" failures). RGBA 8-bit when set_alpha(true) (the
// canvas's fourth byte is the alpha), RGB 8-bit otherwise; rows asked top-down.
class PngFileWriter final : public tilekit::PictureWriter {
 public:
  void set_alpha(bool rgba);
  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::span<std::uint8_t> band, const tilekit::BandFill& fill,
                        tilekit::PictureTurn& turn) override;

 private:
  bool alpha_ = false;
};

}  // namespace tilebatch
