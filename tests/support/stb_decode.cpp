// Decoding through stb_image, so the tests check the written files with a reader of the field's
// own rather than only with their own.
#include <gtest/gtest.h>

#include "test_support.h"

// The header is included as a system header (see tests/CMakeLists.txt), so its own warnings stay quiet.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>

namespace testing_support {

StbPicture decode_with_stb(const std::vector<std::uint8_t>& bytes) {
  StbPicture decoded;
  int width = 0;
  int height = 0;
  stbi_uc* rgba =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &decoded.channels, 4);
  EXPECT_NE(rgba, nullptr) << "stb_image could not decode the picture: " << stbi_failure_reason();
  if (rgba == nullptr) return decoded;
  Picture& picture = decoded.picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.pixels.resize(std::size_t{picture.width} * picture.height);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    const stbi_uc* p = rgba + 4 * i;
    picture.pixels[i] = std::uint32_t{p[2]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[3]} << 24;
  }
  stbi_image_free(rgba);
  return decoded;
}

Picture decode_with_stb(const fs::path& path) {
  SCOPED_TRACE(path.string());
  return decode_with_stb(read_file(path)).picture;
}

}  // namespace testing_support
