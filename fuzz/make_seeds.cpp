// make_seeds: writes the seed inputs of the fuzz targets.
//
//   make_seeds <output directory>
//
// Writes <output>/bmp/*, <output>/tilejoin/* and <output>/tilejoin2/*: small atlases of every
// depth and row order, and layer tables and grid maps in the style of the tests' fixtures, with
// merge indices: accepted ones and ones refused at each check. They are kept a few KiB each, as
// fuzzing is faster on small inputs; the larger example data adds no structure they lack.
// Pipeline seeds use the layout of fuzz_support.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& out, std::uint32_t value) {
  put_u16(out, value);
  put_u16(out, value >> 16);
}

struct BmpFile {
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: stored top-down
  std::uint16_t bit_count = 32;
  std::uint32_t info_size = 40;
  std::uint32_t compression = 0;
  std::uint32_t gap = 0;  // bytes between the headers and the rows
  Bytes rows;
};

Bytes encode_bmp(const BmpFile& file) {
  Bytes out{'B', 'M'};
  const std::uint32_t offset = 14 + file.info_size + file.gap;
  put_u32(out, static_cast<std::uint32_t>(offset + file.rows.size()));
  put_u32(out, 0);
  put_u32(out, offset);
  put_u32(out, file.info_size);
  put_u32(out, static_cast<std::uint32_t>(file.width));
  put_u32(out, static_cast<std::uint32_t>(file.height));
  put_u16(out, 1);
  put_u16(out, file.bit_count);
  put_u32(out, file.compression);
  put_u32(out, static_cast<std::uint32_t>(file.rows.size()));
  out.resize(offset, 0);
  out.insert(out.end(), file.rows.begin(), file.rows.end());
  return out;
}

// An atlas whose pixel (x, y), from the top-left, holds distinct bytes: x, y, a mix, and a
// non-zero fourth byte; fewer of them at lower depths.
Bytes make_atlas(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32, bool top_down = false) {
  const std::uint32_t depth = bit_count / 8u;
  const std::uint32_t stride = (width * depth + 3u) & ~3u;
  BmpFile file;
  file.width = static_cast<std::int32_t>(width);
  file.height = top_down ? -static_cast<std::int32_t>(height) : static_cast<std::int32_t>(height);
  file.bit_count = bit_count;
  file.rows.assign(std::size_t{stride} * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t stored_row = top_down ? y : height - 1 - y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t colour[4] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                      static_cast<std::uint8_t>(x * 7 + y * 13), static_cast<std::uint8_t>(0x80 | x)};
      for (std::uint32_t j = 0; j < depth; ++j) {
        file.rows[std::size_t{stored_row} * stride + x * depth + j] = colour[j % 4];
      }
    }
  }
  return encode_bmp(file);
}

struct Layer {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes cells;  // two bytes each, row by row
};

// Cells naming tiles (column, row) in turn over a grid of columns x rows tiles, every `empty`-th
// one empty (0: none).
Bytes cells(std::size_t count, std::uint8_t columns, std::uint8_t rows, std::size_t empty = 0) {
  Bytes out;
  for (std::size_t n = 0; n < count; ++n) {
    if (empty != 0 && n % empty == empty - 1) {
      out.insert(out.end(), {0xFF, 0xFF});
    } else {
      out.push_back(static_cast<std::uint8_t>(n % columns));
      out.push_back(static_cast<std::uint8_t>(n / columns % rows));
    }
  }
  return out;
}

// A layer table: header, records, then the cells in layer order; unused fields hold filler.
Bytes layer_table(const std::vector<Layer>& layers) {
  Bytes out;
  put_u16(out, static_cast<std::uint32_t>(layers.size()));
  out.insert(out.end(), 14, 0xA5);
  auto offset = static_cast<std::uint32_t>(16 + 16 * layers.size());
  for (const Layer& layer : layers) {
    put_u32(out, 0x5A5A5A5A);
    put_u32(out, offset);
    put_u16(out, layer.x);
    put_u16(out, layer.y);
    put_u16(out, layer.width);
    put_u16(out, layer.height);
    offset += static_cast<std::uint32_t>(layer.cells.size());
  }
  for (const Layer& layer : layers) out.insert(out.end(), layer.cells.begin(), layer.cells.end());
  return out;
}

// A grid map: base grid (layers[0], at 0, 0), patch count, offsets, then the patch records, each
// at a multiple of 4 bytes.
Bytes grid_map(const std::vector<Layer>& layers) {
  Bytes out;
  put_u16(out, layers[0].width);
  put_u16(out, layers[0].height);
  out.insert(out.end(), layers[0].cells.begin(), layers[0].cells.end());
  put_u16(out, static_cast<std::uint32_t>(layers.size() - 1));
  const std::size_t table = out.size();
  out.resize(table + 2 * (layers.size() - 1), 0);
  for (std::size_t k = 1; k < layers.size(); ++k) {
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    out[table + 2 * (k - 1)] = static_cast<std::uint8_t>(out.size() / 4);
    out[table + 2 * (k - 1) + 1] = static_cast<std::uint8_t>(out.size() / 4 >> 8);
    put_u16(out, layers[k].x);
    put_u16(out, layers[k].y);
    put_u16(out, layers[k].width);
    put_u16(out, layers[k].height);
    out.insert(out.end(), layers[k].cells.begin(), layers[k].cells.end());
  }
  return out;
}

void write_seed(const fs::path& directory, const std::string& name, const Bytes& bytes) {
  fs::create_directories(directory);
  std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", (directory / name).string().c_str());
    std::exit(1);
  }
}

void write_bmp_seeds(const fs::path& out) {
  for (const std::uint16_t bit_count : std::initializer_list<std::uint16_t>{1, 4, 8, 16, 24, 32, 64}) {
    for (const bool top_down : {false, true}) {
      write_seed(out, "atlas-" + std::to_string(bit_count) + (top_down ? "-top-down.bmp" : ".bmp"),
                 make_atlas(5, 3, bit_count, top_down));
    }
  }
  BmpFile file;
  file.width = 3;
  file.height = 2;
  file.bit_count = 24;
  file.rows.assign(24, 0x3C);
  for (const std::uint32_t info_size : {40u, 56u, 108u, 124u}) {
    file.info_size = info_size;
    write_seed(out, "info-" + std::to_string(info_size) + ".bmp", encode_bmp(file));
  }
  file.info_size = 40;
  for (const std::uint32_t compression : {1u, 3u, 6u}) {
    file.compression = compression;
    write_seed(out, "compression-" + std::to_string(compression) + ".bmp", encode_bmp(file));
  }
  file.compression = 0;
  file.gap = 1024;
  write_seed(out, "colour-table.bmp", encode_bmp(file));
  file.gap = 0;
  Bytes truncated = encode_bmp(file);
  truncated.pop_back();
  write_seed(out, "one-byte-short.bmp", truncated);
  truncated.resize(53);
  write_seed(out, "headers-cut.bmp", truncated);
  file.width = 0;
  file.rows.clear();
  write_seed(out, "empty.bmp", encode_bmp(file));
}

// Four layers over an atlas of columns x rows tiles: a ground layer, a sparse layer over it, a
// layer of zero width and a narrow one, as in the tests' tables.
Bytes meadow(std::uint8_t columns, std::uint8_t rows) {
  return layer_table({
      {0, 0, 3, 2, cells(6, columns, rows)},
      {1, 1, 2, 2, cells(4, columns, rows, 2)},
      {0, 0, 0, 5, {}},
      {2, 0, 1, 3, cells(3, columns, rows, 3)},
  });
}

void write_tilejoin_seeds(const fs::path& out) {
  // Atlases of 32-pixel tiles, small enough for fuzzing.
  const Bytes atlas32 = make_atlas(64, 32, 32);       // 2 x 1 tiles
  const Bytes atlas24 = make_atlas(32, 64, 24);       // 1 x 2 tiles
  const Bytes atlas16 = make_atlas(64, 64, 16, true);  // 2 x 2 tiles, top-down
  const Bytes atlas8 = make_atlas(96, 64, 8);         // 3 x 2 tiles
  const Bytes table = meadow(2, 1);
  for (const char* arguments : {"", "0 1 3", "3 0 3", "0 9", "0 3 9", "-1", "abc 2", "1x"}) {
    std::string name = std::string("meadow-") + (*arguments == '\0' ? "all" : arguments);
    for (char& c : name) c = c == ' ' ? '_' : c;
    write_seed(out, name, fuzz::join_input(arguments, {table, atlas32}));
  }
  write_seed(out, "meadow-24-bit", fuzz::join_input("0 1", {meadow(1, 2), atlas24}));
  write_seed(out, "meadow-16-bit", fuzz::join_input("", {meadow(2, 2), atlas16}));
  write_seed(out, "meadow-8-bit", fuzz::join_input("", {meadow(3, 2), atlas8}));
  write_seed(out, "tile-outside", fuzz::join_input("", {layer_table({{0, 0, 1, 1, {2, 0}}}), atlas32}));
  Bytes short_cells = table;
  short_cells.pop_back();
  write_seed(out, "cells-cut", fuzz::join_input("", {short_cells, atlas32}));
  write_seed(out, "records-cut", fuzz::join_input("", {Bytes(table.begin(), table.begin() + 40), atlas32}));
  write_seed(out, "past-the-limit", fuzz::join_input("", {layer_table({{65535, 2, 1, 1, cells(1, 2, 1)}}), atlas32}));
  write_seed(out, "atlas-cut", fuzz::join_input("", {table, Bytes(atlas32.begin(), atlas32.begin() + 60)}));
}

void write_tilejoin2_seeds(const fs::path& out) {
  const Bytes first = make_atlas(32, 32, 32);        // 2 x 2 tiles of 16 pixels
  const Bytes second = make_atlas(32, 16, 32, true);  // 2 x 1 tiles
  const std::vector<Layer> dungeon{
      {0, 0, 3, 2, cells(6, 2, 3)},
      {2, 1, 2, 2, cells(4, 2, 3, 2)},
      {0, 0, 0, 0, {}},
  };
  const Bytes map = grid_map(dungeon);
  for (const char* arguments :
       {"", "0 1 2", "2 0", "-cleanup", "-cleanup 0 1", "-cleanup 0 7", "-Cleanup", "1 -cleanup"}) {
    std::string name = std::string("dungeon-") + (*arguments == '\0' ? "all" : arguments);
    for (char& c : name) c = c == ' ' ? '_' : c;
    write_seed(out, name, fuzz::join_input(arguments, {map, first, second}));
  }
  write_seed(out, "dungeon-8-bit", fuzz::join_input("", {map, make_atlas(32, 32, 8), make_atlas(32, 16, 8)}));
  write_seed(out, "dungeon-24-bit", fuzz::join_input("", {map, make_atlas(32, 32, 24, true), make_atlas(32, 16, 24)}));
  write_seed(out, "widths-differ", fuzz::join_input("", {map, first, make_atlas(48, 16, 32)}));
  write_seed(out, "depths-differ", fuzz::join_input("", {map, first, make_atlas(32, 16, 24)}));
  write_seed(out, "tile-outside", fuzz::join_input("", {grid_map({{0, 0, 1, 1, {0, 3}}}), first, second}));
  Bytes cut = map;
  cut.pop_back();
  write_seed(out, "patch-cut", fuzz::join_input("", {cut, first, second}));
  write_seed(out, "base-cut", fuzz::join_input("", {Bytes(map.begin(), map.begin() + 9), first, second}));
  write_seed(out, "no-patches", fuzz::join_input("", {grid_map({{0, 0, 2, 2, cells(4, 2, 3, 3)}}), first, second}));
  write_seed(out, "second-cut", fuzz::join_input("", {map, first, Bytes(second.begin(), second.begin() + 70)}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_seeds <output directory>\n", stderr);
    return 2;
  }
  const fs::path out = argv[1];
  write_bmp_seeds(out / "bmp");
  write_tilejoin_seeds(out / "tilejoin");
  write_tilejoin2_seeds(out / "tilejoin2");
  return 0;
}
