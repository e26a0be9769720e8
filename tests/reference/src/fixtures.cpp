// Input files built byte by byte (see fixtures.h).
#include "reference/fixtures.h"

namespace reference {

// Keeps only the low 16 bits, low byte first, and drops the rest silently: 0x12345 is stored as 45
// 23.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

std::vector<std::uint8_t> encode_bmp(const BmpFile& file) {
  std::vector<std::uint8_t> out;
  // pixel_offset changes only the stored field; the bytes are laid out the same way whatever it
  // says. The default is -1 rather than 0 so that 0 can be written as an offset too.
  const std::uint32_t offset = file.pixel_offset >= 0 ? static_cast<std::uint32_t>(file.pixel_offset)
                                                      : static_cast<std::uint32_t>(14 + file.info_size + file.gap.size());
  out.push_back('B');
  out.push_back('M');
  // The size field counts the bytes really appended: a 2 x 1 file of 32 bits with no gap has 14 +
  // 40 + 8 = 62.
  put_u32(out, static_cast<std::uint32_t>(14 + file.info_size + file.gap.size() + file.rows.size()));
  put_u32(out, 0);
  put_u32(out, offset);
  put_u32(out, file.info_size);
  put_u32(out, static_cast<std::uint32_t>(file.width));
  put_u32(out, static_cast<std::uint32_t>(file.height));
  put_u16(out, 1);
  put_u16(out, file.bit_count);
  put_u32(out, file.compression);
  put_u32(out, static_cast<std::uint32_t>(file.rows.size()));
  put_u32(out, file.pixels_per_metre);
  put_u32(out, file.pixels_per_metre);
  put_u32(out, 0);
  put_u32(out, 0);
  // Exactly 54 bytes are out at this point, so an info_size below 40 cuts off fields already
  // written: 12 leaves 26 bytes before the gap.
  out.resize(14 + std::size_t{file.info_size}, 0);  // a larger header's extra fields stay zero
  out.insert(out.end(), file.gap.begin(), file.gap.end());
  out.insert(out.end(), file.rows.begin(), file.rows.end());
  return out;
}

// Blue and green take the low bytes of x and y, red the next four bits of each, so colours are
// distinct while both coordinates stay below 4096. Pixel (300, 2) gives blue 0x2C, green 0x02, red
// 0x01 and alpha 0xCE, packed as 0xCE01022C.
std::uint32_t atlas_colour(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t blue = x & 0xFF;
  const std::uint32_t green = y & 0xFF;
  const std::uint32_t red = ((x >> 8) & 0x0F) | ((y >> 8) & 0x0F) << 4;
  const std::uint32_t alpha = 0x80 | ((x * 7 + y * 13) & 0x7F);
  return blue | green << 8 | red << 16 | alpha << 24;
}

BmpFile AtlasRows::file(std::uint32_t first, std::uint32_t count, bool top_down) const {
  BmpFile file;
  file.width = static_cast<std::int32_t>(width);
  file.height = top_down ? -static_cast<std::int32_t>(count) : static_cast<std::int32_t>(count);
  file.bit_count = bit_count;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Bottom-up files start with the last row of the range: first = 4 and count = 3 take rows 6,
    // 5, 4. The range must lie within the rows held, as nothing here clips it.
    const std::size_t row = std::size_t{first + (top_down ? i : count - 1 - i)} * stride;
    file.rows.insert(file.rows.end(), bytes.begin() + static_cast<std::ptrdiff_t>(row),
                     bytes.begin() + static_cast<std::ptrdiff_t>(row + stride));
  }
  return file;
}

AtlasRows atlas_rows(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count, std::uint32_t first_row,
                     std::uint8_t fill, AtlasColour colour) {
  AtlasRows rows;
  rows.width = width;
  rows.height = height;
  rows.bit_count = bit_count;
  rows.depth = bit_count / 8u;
  // Rounds up to a multiple of 4: five pixels of 3 bytes make 15, stored as 16. Below 8 bits the
  // depth is 0, so the stride is 0 too and no bytes are held.
  rows.stride = (width * rows.depth + 3u) & ~3u;
  // Everything starts as `fill`, and the loops then overwrite the pixel bytes, so it survives only
  // in the padding.
  rows.bytes.assign(std::size_t{rows.stride} * height, fill);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t j = 0; j < rows.depth; ++j) {
        rows.bytes[std::size_t{y} * rows.stride + x * rows.depth + j] = colour_byte(colour(x, first_row + y), j % 4);
      }
    }
  }
  return rows;
}

BmpFile atlas_file(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count, bool top_down,
                   AtlasColour colour) {
  return atlas_rows(width, height, bit_count, 0, 0, colour).file(0, height, top_down);
}

std::vector<std::uint8_t> make_atlas(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count,
                                     bool top_down, AtlasColour colour) {
  return encode_bmp(atlas_file(width, height, bit_count, top_down, colour));
}

std::vector<std::uint8_t> encode_layer_table(const std::vector<MapLayer>& layers) {
  std::vector<std::uint8_t> out;
  put_u16(out, static_cast<std::uint32_t>(layers.size()));
  out.insert(out.end(), 14, 0xA5);
  // Offsets count from the start of the file: with two layers the first one's cells begin at 16 +
  // 32 = 48.
  auto offset = static_cast<std::uint32_t>(16 + 16 * layers.size());
  for (const MapLayer& layer : layers) {
    put_u32(out, 0x5A5A5A5A);
    put_u32(out, offset);
    put_u16(out, layer.x);
    put_u16(out, layer.y);
    put_u16(out, layer.width);
    put_u16(out, layer.height);
    offset += static_cast<std::uint32_t>(layer.cells.size());
  }
  // Must follow the same order as the records, whose offsets were summed in it.
  for (const MapLayer& layer : layers) out.insert(out.end(), layer.cells.begin(), layer.cells.end());
  return out;
}

std::vector<std::uint8_t> encode_grid_map(const std::vector<MapLayer>& layers) {
  std::vector<std::uint8_t> out;
  // at() throws on an empty list, before size() - 1 below could wrap round.
  const MapLayer& base = layers.at(0);
  put_u16(out, base.width);
  put_u16(out, base.height);
  out.insert(out.end(), base.cells.begin(), base.cells.end());
  put_u16(out, static_cast<std::uint32_t>(layers.size() - 1));
  const std::size_t table = out.size();
  // Room for the offset table, filled in as the place of each patch becomes known.
  out.resize(table + 2 * (layers.size() - 1), 0);
  for (std::size_t k = 1; k < layers.size(); ++k) {
    // With a 1 x 1 base and one patch the table ends at byte 10, so the patch starts at 12 and its
    // entry is 12 / 4 = 3.
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    const std::size_t entry = out.size() / 4;
    out[table + 2 * (k - 1)] = static_cast<std::uint8_t>(entry);
    out[table + 2 * (k - 1) + 1] = static_cast<std::uint8_t>(entry >> 8);
    put_u16(out, layers[k].x);
    put_u16(out, layers[k].y);
    put_u16(out, layers[k].width);
    put_u16(out, layers[k].height);
    out.insert(out.end(), layers[k].cells.begin(), layers[k].cells.end());
  }
  return out;
}

}  // namespace reference
