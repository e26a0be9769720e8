// The PNG writer of a build without zlib: it refuses every picture.
#include "png_writer.h"

#include "tilekit/base/text.h"

namespace tilebatch {

bool png_supported() { return false; }

void PngFileWriter::set_alpha(bool rgba) { alpha_ = rgba; }

std::uint64_t PngFileWriter::write(const std::string& path, std::uint32_t /*width*/, std::uint32_t /*height*/,
                                   std::span<std::uint8_t> /*band*/, const tilekit::BandFill& /*fill*/,
                                   tilekit::PictureTurn& /*turn*/) {
  (void)threads_;
  (void)piece_bytes_;
  tilekit::fail("%s: This build cannot write PNG pictures (it was built without zlib)\n", path.c_str());
}

}  // namespace tilebatch
