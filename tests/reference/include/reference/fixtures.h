// Input files built byte by byte from a plain description, for the tests and the fuzz seeds:
// BMP files, atlases of known colours, layer tables and grid maps. Written from the file formats
// alone, independently of the toolkit's own readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reference/painters.h"

namespace reference {

// Little-endian appenders.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value);

// A BMP file as the caller describes it; `rows` are the pixel bytes exactly as stored in the file
// (row order and padding included) and `gap` the bytes between the headers and the rows (colour
// table, masks, extra header bytes). The pixel data offset is 14 + info_size + gap.size() unless
// `pixel_offset` is set.
struct BmpFile {
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: stored top-down
  std::uint16_t bit_count = 32;
  std::uint32_t info_size = 40;
  std::uint32_t compression = 0;
  std::uint32_t pixels_per_metre = 2835;  // both resolution fields
  std::vector<std::uint8_t> gap;
  std::vector<std::uint8_t> rows;
  std::int64_t pixel_offset = -1;
};
std::vector<std::uint8_t> encode_bmp(const BmpFile& file);

// Deterministic, distinct test colour of atlas pixel (x, y): blue, green, red, alpha. Alpha is
// never 0, so decoders that treat all-zero alpha specially read it as stored.
std::uint32_t atlas_colour(std::uint32_t x, std::uint32_t y);

// Byte j (0..3) of a packed colour: 0 blue, 1 green, 2 red, 3 alpha.
inline std::uint8_t colour_byte(std::uint32_t colour, unsigned j) { return static_cast<std::uint8_t>(colour >> (8 * j)); }

// The colour of pixel (x, y) of an atlas, counted from the top-left.
using AtlasColour = std::uint32_t (*)(std::uint32_t x, std::uint32_t y);

// Atlas pixels held top-down, as the painters address them: bit_count / 8 bytes a pixel (none
// below 8 bits), rows `stride` bytes apart, a multiple of 4.
struct AtlasRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bit_count = 32;
  std::uint32_t depth = 0;
  std::uint32_t stride = 0;
  std::vector<std::uint8_t> bytes;

  // Rows first .. first + count - 1 as a BMP file of this depth, stored bottom-up or top-down.
  BmpFile file(std::uint32_t first, std::uint32_t count, bool top_down = false) const;
  // The rows as the reference painters read them.
  AtlasView view() const { return {bytes.data(), bytes.size(), stride, depth}; }
};

// Rows of `height` pixel rows of the given width and depth, whose row y holds pixels
// (x, first_row + y): byte j of a pixel is colour_byte(colour(x, first_row + y), j % 4); the
// bytes that fill each row out to its stride are `fill`.
AtlasRows atlas_rows(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32,
                     std::uint32_t first_row = 0, std::uint8_t fill = 0, AtlasColour colour = atlas_colour);

// An atlas BMP of the given size and depth whose pixel (x, y), counted from the top-left, holds
// bit_count / 8 bytes: byte j is colour_byte(colour(x, y), j % 4). Stored bottom-up unless
// top_down is set; row padding is 0. Below 8 bits per pixel the rows hold no bytes.
BmpFile atlas_file(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32, bool top_down = false,
                   AtlasColour colour = atlas_colour);
// The same, encoded.
std::vector<std::uint8_t> make_atlas(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32,
                                     bool top_down = false, AtlasColour colour = atlas_colour);

// One layer of a map file: its top-left cell on the canvas, its size in cells, and its cells as
// stored, two bytes each (tile column, tile row), row by row.
struct MapLayer {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> cells;
};

// A layer table: the 16-byte header, one 16-byte record per layer, then the layers' cells in
// layer order. The fields the programs do not read hold filler bytes, so reading them shows.
std::vector<std::uint8_t> encode_layer_table(const std::vector<MapLayer>& layers);

// A grid map: layers[0] is the base grid (its x and y are not stored), the others are the
// patches, stored after the offset table in order, each at the next multiple of 4 bytes.
std::vector<std::uint8_t> encode_grid_map(const std::vector<MapLayer>& layers);

}  // namespace reference
