// Fuzz target: the BMP reader, on any bytes.
//
// decode_bmp reads the bytes in memory and read_bmp the same bytes from a file; both must give the
// same image or the same refusal. A file is accepted exactly when its headers describe raw rows
// that it holds, and the image is then the file's rows, bottom-up, with zero spare bytes after
// them. A rejected depth is refused with its own message, whatever else is wrong past it.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/bytes.h"
#include "tilekit/base/text.h"

namespace {

using fuzz::require;

struct Image {
  bool ok = false;
  std::string message;
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint32_t byte_size = 0;
  std::int32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
};

Image decode(const std::string& name, const std::uint8_t* data, std::size_t size, std::uint32_t reject_depth_flags) {
  Image image;
  try {
    tilekit::decode_bmp(name, data, size, image.pixels, image.byte_size, image.width, image.height,
                        image.bytes_per_pixel, image.stride, reject_depth_flags);
    image.ok = true;
  } catch (const tilekit::Failure& failure) {
    image.message = failure.what();
  }
  return image;
}

Image read(const std::string& path) {
  Image image;
  try {
    tilekit::read_bmp(path, image.pixels, image.byte_size, image.width, image.height, image.bytes_per_pixel,
                      image.stride, 0);
    image.ok = true;
  } catch (const tilekit::Failure& failure) {
    image.message = failure.what();
  }
  return image;
}

// The acceptance rule, stated on the header fields directly.
bool acceptable(const std::uint8_t* data, std::size_t size) {
  if (size < 54) return false;
  const std::uint32_t pixel_offset = tilekit::load_u32(data + 10);
  const std::uint32_t info_size = tilekit::load_u32(data + 14);
  const auto width = static_cast<std::int32_t>(tilekit::load_u32(data + 18));
  const auto height = static_cast<std::int32_t>(tilekit::load_u32(data + 22));
  const std::uint32_t bit_count = tilekit::load_u16(data + 28);
  const std::uint32_t compression = tilekit::load_u32(data + 30);
  if (info_size < 40 || width < 0 || height == INT32_MIN) return false;
  if (compression != 0 && compression != 3 && compression != 6) return false;
  const std::uint64_t stride = (std::uint64_t(width) * (bit_count / 8) + 3) / 4 * 4;
  const std::uint64_t rows = height < 0 ? std::uint64_t(-std::int64_t{height}) : std::uint64_t(height);
  if (stride > UINT32_MAX || stride * rows > UINT32_MAX) return false;
  return pixel_offset <= size && stride * rows <= size - pixel_offset;
}

void require_file_rows(const Image& image, const std::uint8_t* data, std::size_t size) {
  const auto stored_height = static_cast<std::int32_t>(tilekit::load_u32(data + 22));
  const std::uint32_t bit_count = tilekit::load_u16(data + 28);
  const std::uint32_t pixel_offset = tilekit::load_u32(data + 10);
  require(image.width == static_cast<std::int32_t>(tilekit::load_u32(data + 18)), "width from the header");
  require(std::int64_t{image.height} == (stored_height < 0 ? -std::int64_t{stored_height} : stored_height),
          "height from the header");
  require(image.bytes_per_pixel == bit_count / 8, "bytes per pixel from the bit count");
  require(image.stride == (std::uint64_t(image.width) * image.bytes_per_pixel + 3) / 4 * 4,
          "rows padded to 4 bytes");
  require(std::uint64_t{image.byte_size} == std::uint64_t{image.stride} * image.height, "byte size is stride x height");
  require(pixel_offset + std::uint64_t{image.byte_size} <= size, "pixels lie inside the file");
  // Rows of 0 bytes (below 8 bits per pixel) may number in the billions; there is nothing to compare.
  for (std::uint32_t row = 0; image.stride != 0 && row < image.height; ++row) {
    // Bottom-up files are delivered as stored; top-down files with their rows reversed.
    const std::uint32_t file_row = stored_height < 0 ? image.height - 1 - row : row;
    require(std::memcmp(image.pixels.get() + std::size_t{row} * image.stride,
                        data + pixel_offset + std::size_t{file_row} * image.stride, image.stride) == 0,
            "row " + std::to_string(row) + " is the file's row");
  }
  for (std::uint32_t i = 0; i < tilekit::bmp_spare_bytes; ++i) {
    require(image.pixels[image.byte_size + i] == 0, "spare bytes after the pixels are zero");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = (fuzz::scratch_directory() / "input.bmp").string();
  const Image decoded = decode(path, data, size, 0);
  require(decoded.ok == acceptable(data, size), "accepted exactly when the headers describe rows the file holds");
  if (decoded.ok) {
    require(decoded.message.empty(), "no message on success");
    require_file_rows(decoded, data, size);
  } else {
    require(decoded.message.rfind(path + ": Invalid BMP file (", 0) == 0, "refusal names the file: " + decoded.message);
  }

  // The reader of files agrees with the decoder.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(out.good(), "the input can be stored");
  }
  const Image from_file = read(path);
  fuzz::clear_scratch_directory();
  require(from_file.ok == decoded.ok && from_file.message == decoded.message,
          "read_bmp and decode_bmp agree: '" + from_file.message + "' vs '" + decoded.message + "'");
  if (decoded.ok) {
    require(from_file.width == decoded.width && from_file.height == decoded.height &&
                from_file.bytes_per_pixel == decoded.bytes_per_pixel && from_file.stride == decoded.stride &&
                from_file.byte_size == decoded.byte_size,
            "read_bmp and decode_bmp give one geometry");
    const std::size_t delivered = std::size_t{decoded.byte_size} + tilekit::bmp_spare_bytes;
    require(std::memcmp(from_file.pixels.get(), decoded.pixels.get(), delivered) == 0,
            "read_bmp and decode_bmp give the same pixels");
  }

  // Rejecting every depth the flags name refuses those depths first and changes nothing else.
  if (size >= 54) {
    const std::uint32_t bit_count = tilekit::load_u16(data + 28);
    const bool named = bit_count == 8 || bit_count == 16 || bit_count == 24 || bit_count == 32;
    const Image rejecting = decode(path, data, size, 0xF);
    if (named) {
      require(!rejecting.ok && rejecting.message == path + ": Unsupported color depth (" + std::to_string(bit_count) +
                                                       "-bit)\n",
              "a rejected depth is refused by its own message");
    } else {
      require(rejecting.ok == decoded.ok && rejecting.message == decoded.message, "other depths are not affected");
    }
  }
  return 0;
}
