// make_inputs: writes the synthetic inputs of the benchmark into a directory.
//
//   make_inputs <directory> [examples directory]
//
//   big.bmp, big.map        tilejoin: a 1024 x 1024 atlas of 32 x 32 bordered tiles and a layer
//                           table of 4 layers of 200 x 200 cells (6000 x 6000 pixels), ~10% empty
//   many.bmp, many.map      tilejoin: the atlas of big.bmp and a layer table of 16 layers of
//                           100 x 100 cells (3000 x 3000 pixels), ~10% empty: more pictures than
//                           a run writes at once
//   00201.bmp, 00202.bmp,   tilejoin2: two 256 x 512 atlases of 16 x 16 tiles and a grid map with
//   00203.dat               a 350 x 350 base grid and three patches, the last reaching out to
//                           400 x 400 cells (6400 x 6400 pixels)
//   small.bmp, small.map    tilejoin: a 256 x 96 atlas and one layer of 8 x 8 cells
//   00301.bmp, 00302.bmp,   tilejoin2: two 128 x 32 atlases and a 16 x 16 base grid
//   00303.dat
//   00051.bmp, 00052        with the examples directory: its atlas.bmp, and a layer table whose
//                           layers 0 and 1 are those of its atlas.map repeated over 200 x 200
//                           cells (6000 x 6000 pixels), a picture that compresses like real tiles
//
// Pixels and cells come from a fixed hash, so every run writes the same files.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mix_bits.h"

namespace {

void put_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  put_u16(bytes, offset, value);
  put_u16(bytes, offset + 2, value >> 16);
}

std::uint32_t get_u16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return get_u16(bytes, offset) | get_u16(bytes, offset + 2) << 16;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// A 32-bit bottom-up BMP of hashed pixels; `seed` tells atlases apart.
std::vector<std::uint8_t> atlas_bmp(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  const std::size_t pixel_bytes = std::size_t{width} * height * 4;
  std::vector<std::uint8_t> bytes(54 + pixel_bytes);
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_u32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
  put_u32(bytes, 10, 54);
  put_u32(bytes, 14, 40);
  put_u32(bytes, 18, width);
  put_u32(bytes, 22, height);
  put_u16(bytes, 26, 1);
  put_u16(bytes, 28, 32);
  put_u32(bytes, 34, static_cast<std::uint32_t>(pixel_bytes));
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    put_u32(bytes, 54 + 4 * i, mix_bits(static_cast<std::uint32_t>(i) * 0x9E3779B1U + seed));
  }
  return bytes;
}

// A cell naming a hashed tile of a columns x rows atlas, empty with probability empty_percent.
void put_cell(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t n, std::uint32_t columns,
              std::uint32_t rows, std::uint32_t empty_percent) {
  const std::uint32_t h = mix_bits(n * 0x85EBCA77U + 17);
  if (h % 100 < empty_percent) {
    bytes[offset] = 0xFF;
    bytes[offset + 1] = 0xFF;
  } else {
    bytes[offset] = static_cast<std::uint8_t>((h >> 8) % columns);
    bytes[offset + 1] = static_cast<std::uint8_t>((h >> 16) % rows);
  }
}

// A layer table of `layers` layers at (0, 0), each size x size cells.
std::vector<std::uint8_t> layer_table(std::uint32_t layers, std::uint32_t size, std::uint32_t columns,
                                      std::uint32_t rows, std::uint32_t empty_percent) {
  const std::size_t cells = std::size_t{size} * size;
  std::vector<std::uint8_t> bytes(16 + 16 * std::size_t{layers} + 2 * cells * layers);
  put_u16(bytes, 0, layers);
  for (std::uint32_t k = 0; k < layers; ++k) {
    const std::size_t record = 16 + 16 * std::size_t{k};
    const std::size_t first = 16 + 16 * std::size_t{layers} + 2 * cells * k;
    put_u32(bytes, record + 4, static_cast<std::uint32_t>(first));
    put_u16(bytes, record + 12, size);
    put_u16(bytes, record + 14, size);
    for (std::size_t n = 0; n < cells; ++n) {
      put_cell(bytes, first + 2 * n, static_cast<std::uint32_t>(cells * k + n), columns, rows, empty_percent);
    }
  }
  return bytes;
}

// A layer table of `layers` layers at (0, 0), each size x size cells: layer k repeats layer k of
// `table` (a layer table) across and down. Empty when `table` has fewer layers or one of no cells.
std::vector<std::uint8_t> repeated_layers(const std::vector<std::uint8_t>& table, std::uint32_t layers,
                                          std::uint32_t size) {
  if (table.size() < 16 || get_u16(table, 0) < layers || table.size() < 16 + 16 * std::size_t{layers}) return {};
  const std::size_t cells = std::size_t{size} * size;
  std::vector<std::uint8_t> bytes(16 + 16 * std::size_t{layers} + 2 * cells * layers);
  put_u16(bytes, 0, layers);
  for (std::uint32_t k = 0; k < layers; ++k) {
    const std::size_t source_record = 16 + 16 * std::size_t{k};
    const std::size_t source_cells = get_u32(table, source_record + 4);
    const std::uint32_t width = get_u16(table, source_record + 12);
    const std::uint32_t height = get_u16(table, source_record + 14);
    if (width == 0 || height == 0 || source_cells + 2 * std::size_t{width} * height > table.size()) return {};
    const std::size_t record = 16 + 16 * std::size_t{k};
    const std::size_t first = 16 + 16 * std::size_t{layers} + 2 * cells * k;
    put_u32(bytes, record + 4, static_cast<std::uint32_t>(first));
    put_u16(bytes, record + 12, size);
    put_u16(bytes, record + 14, size);
    for (std::uint32_t y = 0; y < size; ++y) {
      for (std::uint32_t x = 0; x < size; ++x) {
        const std::size_t from = source_cells + 2 * (std::size_t{y % height} * width + x % width);
        const std::size_t to = first + 2 * (std::size_t{y} * size + x);
        bytes[to] = table[from];
        bytes[to + 1] = table[from + 1];
      }
    }
  }
  return bytes;
}

struct Patch {
  std::uint32_t x, y, width, height;
};

// A grid map: a base grid of base x base cells and the patches, each record at a multiple of
// 4 bytes. Patch records must start below 4 x 65535 bytes, so large patches go last.
std::vector<std::uint8_t> grid_map(std::uint32_t base, const std::vector<Patch>& patches, std::uint32_t columns,
                                   std::uint32_t rows) {
  const std::size_t base_cells = std::size_t{base} * base;
  std::vector<std::uint8_t> bytes(6 + 2 * base_cells + 2 * patches.size());
  put_u16(bytes, 0, base);
  put_u16(bytes, 2, base);
  for (std::size_t n = 0; n < base_cells; ++n) {
    put_cell(bytes, 4 + 2 * n, static_cast<std::uint32_t>(n), columns, rows, 5);
  }
  put_u16(bytes, 4 + 2 * base_cells, static_cast<std::uint32_t>(patches.size()));
  for (std::size_t k = 0; k < patches.size(); ++k) {
    const Patch& patch = patches[k];
    bytes.resize((bytes.size() + 3) & ~std::size_t{3});
    const std::size_t record = bytes.size();
    if (record / 4 > 0xFFFF) return {};
    put_u16(bytes, 6 + 2 * base_cells + 2 * k, static_cast<std::uint32_t>(record / 4));
    const std::size_t cells = std::size_t{patch.width} * patch.height;
    bytes.resize(record + 8 + 2 * cells);
    put_u16(bytes, record, patch.x);
    put_u16(bytes, record + 2, patch.y);
    put_u16(bytes, record + 4, patch.width);
    put_u16(bytes, record + 6, patch.height);
    for (std::size_t n = 0; n < cells; ++n) {
      put_cell(bytes, record + 8 + 2 * n, static_cast<std::uint32_t>(base_cells * (k + 1) + n), columns, rows, 20);
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: make_inputs <directory> [examples directory]\n", stderr);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  // tilejoin atlases hold columns x rows tiles of 32 pixels; tilejoin2's combined atlas stacks
  // two atlases of 16-pixel tiles.
  const std::vector<Patch> patches = {{20, 20, 40, 30}, {150, 100, 60, 60}, {300, 300, 100, 100}};
  const std::vector<std::uint8_t> big_map = grid_map(350, patches, 16, 64);
  if (big_map.empty()) {
    std::fputs("make_inputs: patch records do not fit below 4 x 65535 bytes\n", stderr);
    return 1;
  }
  const bool written =
      write_file(dir + "big.bmp", atlas_bmp(1024, 1024, 1)) &&
      write_file(dir + "big.map", layer_table(4, 200, 32, 32, 10)) &&
      write_file(dir + "many.bmp", atlas_bmp(1024, 1024, 1)) &&
      write_file(dir + "many.map", layer_table(16, 100, 32, 32, 10)) &&
      write_file(dir + "00201.bmp", atlas_bmp(256, 512, 2)) && write_file(dir + "00202.bmp", atlas_bmp(256, 512, 3)) &&
      write_file(dir + "00203.dat", big_map) && write_file(dir + "small.bmp", atlas_bmp(256, 96, 4)) &&
      write_file(dir + "small.map", layer_table(1, 8, 8, 3, 10)) &&
      write_file(dir + "00301.bmp", atlas_bmp(128, 32, 5)) && write_file(dir + "00302.bmp", atlas_bmp(128, 32, 6)) &&
      write_file(dir + "00303.dat", grid_map(16, {}, 8, 4));
  if (!written) {
    std::fprintf(stderr, "make_inputs: cannot write into %s\n", argv[1]);
    return 1;
  }
  if (argc == 3) {
    const std::string examples = std::string(argv[2]) + "/";
    const std::vector<std::uint8_t> atlas = read_file(examples + "atlas.bmp");
    const std::vector<std::uint8_t> table = repeated_layers(read_file(examples + "atlas.map"), 2, 200);
    if (atlas.empty() || table.empty()) {
      std::fprintf(stderr, "make_inputs: no atlas.bmp and atlas.map of two layers in %s\n", argv[2]);
      return 1;
    }
    if (!write_file(dir + "00051.bmp", atlas) || !write_file(dir + "00052", table)) {
      std::fprintf(stderr, "make_inputs: cannot write into %s\n", argv[1]);
      return 1;
    }
  }
  return 0;
}
