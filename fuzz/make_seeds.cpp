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
#include "reference/fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using reference::BmpFile;
using reference::encode_bmp;
using reference::encode_grid_map;
using reference::encode_layer_table;
using Layer = reference::MapLayer;

// The colour of the seeds' atlas pixel (x, y), from the top-left, in the bytes of a packed colour:
// x, y, a mix, and a non-zero fourth byte.
std::uint32_t seed_colour(std::uint32_t x, std::uint32_t y) {
  return (x & 0xFF) | (y & 0xFF) << 8 | ((x * 7 + y * 13) & 0xFF) << 16 | ((0x80 | x) & 0xFF) << 24;
}

// An atlas whose pixels hold seed_colour's bytes; fewer of them at lower depths, and the same
// again past the fourth at 64 bits per pixel. The resolution fields are 0.
Bytes make_atlas(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32, bool top_down = false) {
  BmpFile file = reference::atlas_file(width, height, bit_count, top_down, seed_colour);
  file.pixels_per_metre = 0;
  return encode_bmp(file);
}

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
  file.pixels_per_metre = 0;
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
  file.gap.assign(1024, 0);
  write_seed(out, "colour-table.bmp", encode_bmp(file));
  file.gap.clear();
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
  return encode_layer_table({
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
  write_seed(out, "tile-outside", fuzz::join_input("", {encode_layer_table({{0, 0, 1, 1, {2, 0}}}), atlas32}));
  Bytes short_cells = table;
  short_cells.pop_back();
  write_seed(out, "cells-cut", fuzz::join_input("", {short_cells, atlas32}));
  write_seed(out, "records-cut", fuzz::join_input("", {Bytes(table.begin(), table.begin() + 40), atlas32}));
  write_seed(out, "past-the-limit", fuzz::join_input("", {encode_layer_table({{65535, 2, 1, 1, cells(1, 2, 1)}}), atlas32}));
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
  const Bytes map = encode_grid_map(dungeon);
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
  write_seed(out, "tile-outside", fuzz::join_input("", {encode_grid_map({{0, 0, 1, 1, {0, 3}}}), first, second}));
  Bytes cut = map;
  cut.pop_back();
  write_seed(out, "patch-cut", fuzz::join_input("", {cut, first, second}));
  write_seed(out, "base-cut", fuzz::join_input("", {Bytes(map.begin(), map.begin() + 9), first, second}));
  write_seed(out, "no-patches", fuzz::join_input("", {encode_grid_map({{0, 0, 2, 2, cells(4, 2, 3, 3)}}), first, second}));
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
