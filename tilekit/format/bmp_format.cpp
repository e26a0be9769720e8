// BMP format: the header check of every input, decoding rows in memory, and the headers and rows
// of the pictures written.
#include "tilekit/format/bmp_format.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "tilekit/base/text.h"

namespace tilekit {

namespace {

// Compression values whose rows are stored raw: BI_RGB, BI_BITFIELDS, BI_ALPHABITFIELDS.
bool holds_raw_rows(std::uint32_t compression) {
  return compression == 0 || compression == 3 || compression == 6;
}

// Largest size of anything the format stores in a 32-bit field.
constexpr std::uint64_t max_u32 = UINT32_MAX;

// Decodes and checks the headers (the first 54 to 70 bytes of a file of file_size bytes). Returns
// false with the reason when the file is not an uncompressed image that the file can hold.
bool parse_headers(Bytes headers, std::uint64_t file_size, BmpLayout& layout, std::string& reason) {
  // This tests the size of the file; that `headers` itself holds the bytes read below is checked
  // by check_bmp_headers before the call.
  if (file_size < bmp_header_bytes) {
    reason = "shorter than its headers";
    return false;
  }
  const std::uint32_t info_size = u32_at(headers, 14);
  const auto width = static_cast<std::int32_t>(u32_at(headers, 18));
  const auto stored_height = static_cast<std::int32_t>(u32_at(headers, 22));
  const std::uint32_t bit_count = u16_at(headers, 28);
  const std::uint32_t compression = u32_at(headers, 30);
  const std::uint32_t pixel_offset = u32_at(headers, 10);

  // A shorter header, such as the 12-byte one with 16-bit width and height, lays its fields out
  // differently, so the values read above mean nothing until this test has passed.
  if (info_size < 40) {
    reason = format_string("information header of %s, below 40", counted(info_size, "byte", "bytes").c_str());
    return false;
  }
  if (width < 0) {
    reason = format_string("negative width %d", width);
    return false;
  }
  // -2147483648 has no positive 32-bit counterpart; refusing it keeps the height of every accepted
  // layout at INT32_MAX or less.
  if (stored_height == INT32_MIN) {
    reason = "height out of range";
    return false;
  }
  if (!holds_raw_rows(compression)) {
    reason = format_string("compressed rows, compression %u", compression);
    return false;
  }
  const std::uint32_t bytes_per_pixel = bit_count / 8;
  const std::uint64_t height = stored_height < 0 ? static_cast<std::uint64_t>(-std::int64_t{stored_height})
                                                 : static_cast<std::uint64_t>(stored_height);
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, and (15 + 3) with its
  // low two bits cleared gives 16. The sum is made in 64 bits so that a large width cannot wrap
  // before the limit test.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bytes_per_pixel + 3) & ~std::uint64_t{3};
  // stride fits in 32 bits before the multiply, so the product cannot overflow 64 bits.
  if (stride > max_u32 || stride * height > max_u32) {
    reason = format_string("%d x %llu pixels at %s is too large", width, static_cast<unsigned long long>(height),
                           counted(bit_count, "bit", "bits").c_str());
    return false;
  }
  const std::uint64_t byte_size = stride * height;
  // The offset is tested first because the subtraction would wrap to a huge number if it lay past
  // the end. With a file of 100 bytes and an offset of 54, up to 46 bytes of rows pass.
  if (pixel_offset > file_size || byte_size > file_size - pixel_offset) {
    reason = format_string("pixel data of %s at offset %u reaches past the end of the file",
                           counted(byte_size, "byte", "bytes").c_str(), pixel_offset);
    return false;
  }
  layout.width = static_cast<std::uint32_t>(width);
  layout.height = static_cast<std::uint32_t>(height);
  // The height above is stored as a magnitude, so this flag is the only place where the sign, and
  // with it the row order, survives.
  layout.top_down = stored_height < 0;
  layout.bit_count = bit_count;
  layout.bytes_per_pixel = bytes_per_pixel;
  layout.stride = static_cast<std::uint32_t>(stride);
  layout.byte_size = static_cast<std::uint32_t>(byte_size);
  layout.pixel_offset = pixel_offset;
  // The alpha mask follows the colour masks of a header of 56 bytes or more, and of compression 6
  // after a 40-byte one; it counts when the headers given hold it before the pixels.
  if ((info_size >= 56 || compression == 6) && holds(headers, bmp_alpha_mask_offset, 4) &&
      pixel_offset >= bmp_alpha_mask_offset + 4) {
    layout.alpha_mask = u32_at(headers, bmp_alpha_mask_offset);
  }
  return true;
}

}  // namespace

bool depth_rejected(std::uint32_t bit_count, std::uint32_t reject_depth_flags) {
  // The flags combine: 5 refuses 8-bit and 24-bit files and lets 16-bit and 32-bit ones through. A
  // bit count other than these four passes here whatever the flags are.
  return ((reject_depth_flags & reject_8_bit) != 0 && bit_count == 8) ||
         ((reject_depth_flags & reject_16_bit) != 0 && bit_count == 16) ||
         ((reject_depth_flags & reject_24_bit) != 0 && bit_count == 24) ||
         ((reject_depth_flags & reject_32_bit) != 0 && bit_count == 32);
}

void flip_rows(std::uint8_t* rows, std::uint32_t stride, std::uint32_t height) {
  // With a height of 0, height - 1 below would wrap to 4294967295 and put `bottom` far outside the
  // rows.
  if (height < 2 || stride == 0) return;
  std::uint8_t* top = rows;
  std::uint8_t* bottom = rows + std::size_t{height - 1} * stride;
  // The two pointers close in on the middle: 5 rows swap 0 with 4 and 1 with 3, and row 2 stays
  // where it is; 4 rows stop once the pointers have crossed.
  for (; top < bottom; top += stride, bottom -= stride) std::swap_ranges(top, top + stride, bottom);
}

namespace {

std::string depth_message(const std::string& name, std::uint32_t bit_count) {
  return format_string("%s: Unsupported color depth (%d-bit)\n", name.c_str(), static_cast<int>(bit_count));
}

}  // namespace

void fail_invalid_bmp(const std::string& name, const char* reason) {
  fail("%s: Invalid BMP file (%s)\n", name.c_str(), reason);
}

BmpLayout check_bmp_headers(const std::string& name, Bytes headers, std::uint64_t file_size,
                            std::uint32_t reject_depth_flags) {
  // Must come before any field is read: the depth at offset 28 and the compression at offset 30
  // lie within these 54 bytes.
  if (headers.size() < bmp_header_bytes) fail_invalid_bmp(name, "shorter than its headers");
  // The depth is judged ahead of the other header checks, so a file that is both of a rejected
  // depth and compressed gets the depth message.
  if (depth_rejected(u16_at(headers, 28), reject_depth_flags)) {
    // The finished message is passed as an argument, since a percent sign in the file name would
    // be taken for a conversion if it served as the format.
    fail("%s", depth_message(name, u16_at(headers, 28)).c_str());
  }
  // The size is checked against the headers before anything is allocated.
  BmpLayout layout;
  std::string reason;
  if (!parse_headers(headers, file_size, layout, reason)) fail_invalid_bmp(name, reason.c_str());
  return layout;
}

BmpLayout check_bmp_file(const std::string& name, Bytes file, std::uint32_t reject_depth_flags) {
  // At most the first 70 bytes go in as headers, while the full size goes separately for the check
  // on the pixel rows. A 60-byte file hands over all its 60 bytes, too few for an alpha mask to be
  // read.
  return check_bmp_headers(name, file.first(std::min<std::size_t>(file.size(), bmp_mask_header_bytes)), file.size(),
                           reject_depth_flags);
}

std::unique_ptr<std::uint8_t[]> bottom_up_rows(const BmpLayout& layout, const std::function<void(std::uint8_t* rows)>& read_rows,
                                               std::uint32_t& byte_size, std::int32_t& width, std::uint32_t& height,
                                               std::uint32_t& bytes_per_pixel, std::uint32_t& stride) {
  // The sum is made in size_t, as a byte_size close to UINT32_MAX plus the spare bytes would wrap
  // in 32 bits. The array starts uninitialised, so the spare bytes need the explicit clearing that
  // follows.
  auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{layout.byte_size} + bmp_spare_bytes);
  std::memset(rows.get() + layout.byte_size, 0, bmp_spare_bytes);
  read_rows(rows.get());
  if (layout.top_down) flip_rows(rows.get(), layout.stride, layout.height);
  // The out parameters are set only after the rows are read, so an exception from read_rows leaves
  // them as they were and frees the array.
  byte_size = layout.byte_size;
  width = static_cast<std::int32_t>(layout.width);  // at most INT32_MAX: the headers store it signed
  height = layout.height;
  bytes_per_pixel = layout.bytes_per_pixel;
  stride = layout.stride;
  return rows;
}

void decode_bmp(const std::string& name, const std::uint8_t* data, std::size_t size,
                std::unique_ptr<std::uint8_t[]>& pixels, std::uint32_t& byte_size,
                std::int32_t& width, std::uint32_t& height, std::uint32_t& bytes_per_pixel,
                std::uint32_t& stride, std::uint32_t reject_depth_flags) {
  const BmpLayout layout = check_bmp_file(name, Bytes(data, size), reject_depth_flags);
  pixels = bottom_up_rows(
      layout,
      [&](std::uint8_t* rows) {
        // check_bmp_file has already shown that pixel_offset + byte_size lies within `size`, so
        // the copy needs no bounds test of its own.
        if (layout.byte_size != 0) std::memcpy(rows, data + layout.pixel_offset, layout.byte_size);
      },
      byte_size, width, height, bytes_per_pixel, stride);
}

void require_storable(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                      std::uint64_t file_bytes) {
  // A width above INT32_MAX would read back as negative and be refused by parse_headers; such a
  // height would read back as a top-down picture.
  if (width > INT32_MAX || height > INT32_MAX || file_bytes > max_u32) {
    fail("%s: Picture too large for a BMP file (%u x %u pixels, %s per pixel)\n", path.c_str(), width, height,
         counted(bytes_per_pixel, "byte", "bytes").c_str());
  }
}

void fill_bmp_headers(std::uint8_t* header, std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                      std::uint32_t palette_bytes, std::uint32_t file_bytes) {
  // Fields not stored below keep this zero, among them the compression at offset 30, where 0 means
  // raw rows.
  std::memset(header, 0, bmp_header_bytes);
  header[0] = 'B';
  header[1] = 'M';
  store_u32(header + 2, file_bytes);
  // The pixels start right after the colour table: 1024 bytes of palette put them at offset 1078.
  store_u32(header + 10, bmp_header_bytes + palette_bytes);
  store_u32(header + 14, 40);
  store_u32(header + 18, width);
  // Stored as a positive number, the height declares bottom-up rows, so the rows must be written
  // in that order.
  store_u32(header + 22, height);
  store_u16(header + 26, 1);
  store_u16(header + 28, 8 * bytes_per_pixel);
}

void rearrange_row(std::uint8_t* target, const std::uint8_t* source, std::size_t source_stride, std::size_t stride,
                   std::size_t row_bytes, std::uint32_t bytes_per_pixel, bool reverse_pixel_bytes, bool swap_red_blue) {
  std::memcpy(target, source, source_stride);
  // source_stride must not exceed stride, or this unsigned difference wraps. A packed row of 15
  // bytes going to a stride of 16 gets one zero byte.
  std::memset(target + source_stride, 0, stride - source_stride);
  if (!reverse_pixel_bytes && !swap_red_blue) return;
  // The loop ends at row_bytes, which leaves the padding alone. Reversing touches pixel[3] and so
  // needs 4 bytes per pixel; swapping alone needs 3.
  for (std::uint8_t* pixel = target; pixel < target + row_bytes; pixel += bytes_per_pixel) {
    if (reverse_pixel_bytes) {
      std::swap(pixel[0], pixel[3]);
      std::swap(pixel[1], pixel[2]);
    }
    // The swap acts on the bytes as already reversed, and the order matters: 1 2 3 4 becomes 4 3 2
    // 1 and then 2 3 4 1, whereas swapping first would give 4 1 2 3.
    if (swap_red_blue) std::swap(pixel[0], pixel[2]);
  }
}

}  // namespace tilekit
