/* bare_painter: the least a run on one small map has to do, as the yardstick of the small-map
 * case: each input read whole with one open, read and close, the one picture painted into a
 * buffer behind its 54-byte header and written to its file with one write.
 *
 *   bare_painter tilejoin <atlas.bmp> <layer table> <picture.bmp>
 *   bare_painter tilejoin2 <first atlas.bmp> <second atlas.bmp> <grid map> <picture.bmp>
 *
 * It paints what the programs paint, but takes only the benchmark's small maps: 32-bit
 * bottom-up atlases with a 40-byte information header, one layer (a layer table of one layer, a
 * grid map without patches), inputs below 1 MiB each and pictures of at most 1 MiB. Anything
 * else it refuses (exit status 1; 2 for a wrong command line). It is plain C with static
 * buffers, so it allocates nothing and loads no C++ runtime, and it is linked like the programs,
 * so that its start-up costs the same.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { input_limit = 1 << 20, header_bytes = 54, picture_limit = header_bytes + (1 << 20) };

static uint8_t inputs[3][input_limit];
static uint8_t picture[picture_limit];

static uint32_t get_u16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

static uint32_t get_u32(const uint8_t* p) { return get_u16(p) | get_u16(p + 2) << 16; }

static void put_u32(uint8_t* p, uint32_t value) {
  p[0] = (uint8_t)value;
  p[1] = (uint8_t)(value >> 8);
  p[2] = (uint8_t)(value >> 16);
  p[3] = (uint8_t)(value >> 24);
}

static int refuse(const char* path, const char* why) {
  fprintf(stderr, "bare_painter: %s: %s\n", path, why);
  return 1;
}

/* Reads the file into `buffer` with one read; returns its size, or -1 (with a message) when it
 * cannot be read or does not fit. */
static long read_whole(const char* path, uint8_t* buffer) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return -1;
  }
  const ssize_t n = read(fd, buffer, input_limit);
  close(fd);
  if (n < 0 || n == input_limit) {
    refuse(path, n < 0 ? "cannot be read" : "too large");
    return -1;
  }
  return (long)n;
}

/* A 32-bit bottom-up atlas: its pixel rows in the file, bottom row first. */
struct Atlas {
  const uint8_t* rows;
  uint32_t width, height;
};

static int take_atlas(const char* path, const uint8_t* bytes, long size, struct Atlas* atlas) {
  if (size < header_bytes || bytes[0] != 'B' || bytes[1] != 'M' || get_u32(bytes + 14) != 40 ||
      get_u16(bytes + 28) != 32 || get_u32(bytes + 30) != 0) {
    return refuse(path, "not an uncompressed 32-bit BMP file with a 40-byte header");
  }
  const uint32_t offset = get_u32(bytes + 10);
  const uint32_t width = get_u32(bytes + 18);
  const uint32_t height = get_u32(bytes + 22);
  if (width == 0 || height == 0 || width > 0x7FFFFFFFU || height > 0x7FFFFFFFU) {
    return refuse(path, "not a bottom-up picture of positive width and height");
  }
  if (offset < header_bytes || (uint64_t)offset + 4 * (uint64_t)width * height > (uint64_t)size) {
    return refuse(path, "pixel rows cut short");
  }
  atlas->rows = bytes + offset;
  atlas->width = width;
  atlas->height = height;
  return 0;
}

/* Pixel `column` of row `row` of the atlas counted from the top. */
static const uint8_t* atlas_pixel(const struct Atlas* atlas, uint32_t row, uint32_t column) {
  return atlas->rows + ((uint64_t)(atlas->height - 1 - row) * atlas->width + column) * 4;
}

/* The picture's headers for width x height 32-bit pixels; returns the file's size, or 0 when it
 * does not fit the buffer. */
static uint32_t begin_picture(uint32_t width, uint32_t height) {
  const uint64_t pixel_bytes = 4 * (uint64_t)width * height;
  if (pixel_bytes > picture_limit - header_bytes) return 0;
  const uint32_t file_bytes = (uint32_t)(header_bytes + pixel_bytes);
  picture[0] = 'B';
  picture[1] = 'M';
  put_u32(picture + 2, file_bytes);
  put_u32(picture + 10, header_bytes);
  put_u32(picture + 14, 40);
  put_u32(picture + 18, width);
  put_u32(picture + 22, height);
  picture[26] = 1;
  picture[28] = 32;
  return file_bytes;
}

/* Pixel `column` of picture row `row` counted from the top: the file's rows go bottom up. */
static uint8_t* picture_pixel(uint32_t width, uint32_t height, uint32_t row, uint32_t column) {
  return picture + header_bytes + ((uint64_t)(height - 1 - row) * width + column) * 4;
}

/* tilejoin: 32-pixel tiles with a one-pixel border laid at a step of 30; each cell's tile pixels
 * 1 to 31 (30 in the layer's last row and column) go to the canvas, cell by cell, row by row. */
static int paint_bordered(char** paths, uint32_t* file_bytes) {
  struct Atlas atlas;
  const long atlas_size = read_whole(paths[0], inputs[0]);
  const long table_size = read_whole(paths[1], inputs[1]);
  if (atlas_size < 0 || table_size < 0 || take_atlas(paths[0], inputs[0], atlas_size, &atlas) != 0) return 1;
  const uint8_t* table = inputs[1];
  if (table_size < 32 || get_u16(table) != 1) return refuse(paths[1], "not a layer table of one layer");
  const uint32_t cells = get_u32(table + 20);
  const uint32_t x = get_u16(table + 24), y = get_u16(table + 26);
  const uint32_t width = get_u16(table + 28), height = get_u16(table + 30);
  if (width == 0 || height == 0 || (uint64_t)cells + 2 * (uint64_t)width * height > (uint64_t)table_size) {
    return refuse(paths[1], "an empty layer, or cells past the end of the file");
  }
  const uint32_t picture_width = 30 * (x + width), picture_height = 30 * (y + height);
  *file_bytes = begin_picture(picture_width, picture_height);
  if (*file_bytes == 0) return refuse(paths[1], "picture too large");
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const uint8_t* cell = table + cells + 2 * ((uint64_t)r * width + c);
      if (cell[0] == 0xFF && cell[1] == 0xFF) continue;
      if (32 * ((uint64_t)cell[0] + 1) > atlas.width || 32 * ((uint64_t)cell[1] + 1) > atlas.height) {
        return refuse(paths[1], "a cell names a tile outside the atlas");
      }
      const uint32_t last_row = r + 1 == height ? 30 : 31;
      const size_t row_bytes = 4 * (size_t)(c + 1 == width ? 30 : 31);
      for (uint32_t ty = 1; ty <= last_row; ++ty) {
        memcpy(picture_pixel(picture_width, picture_height, 30 * (y + r) + ty - 1, 30 * (x + c)),
               atlas_pixel(&atlas, 32 * (uint32_t)cell[1] + ty, 32 * (uint32_t)cell[0] + 1), row_bytes);
      }
    }
  }
  return 0;
}

/* tilejoin2: 16-pixel tiles of the two atlases stacked, the first on top, laid edge to edge. */
static int paint_grid(char** paths, uint32_t* file_bytes) {
  struct Atlas first, second;
  const long first_size = read_whole(paths[0], inputs[0]);
  const long second_size = read_whole(paths[1], inputs[1]);
  const long map_size = read_whole(paths[2], inputs[2]);
  if (first_size < 0 || second_size < 0 || map_size < 0 || take_atlas(paths[0], inputs[0], first_size, &first) != 0 ||
      take_atlas(paths[1], inputs[1], second_size, &second) != 0) {
    return 1;
  }
  if (first.width != second.width) return refuse(paths[1], "not as wide as the first atlas");
  const uint8_t* map = inputs[2];
  const uint32_t width = map_size < 4 ? 0 : get_u16(map), height = map_size < 4 ? 0 : get_u16(map + 2);
  const uint64_t patch_count_at = 4 + 2 * (uint64_t)width * height;
  if (width == 0 || height == 0 || patch_count_at + 2 > (uint64_t)map_size || get_u16(map + patch_count_at) != 0) {
    return refuse(paths[2], "not a grid map of one non-empty base grid and no patches");
  }
  const uint32_t picture_width = 16 * width, picture_height = 16 * height;
  *file_bytes = begin_picture(picture_width, picture_height);
  if (*file_bytes == 0) return refuse(paths[2], "picture too large");
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const uint8_t* cell = map + 4 + 2 * ((uint64_t)r * width + c);
      if (cell[0] == 0xFF && cell[1] == 0xFF) continue;
      if (16 * ((uint64_t)cell[0] + 1) > first.width ||
          16 * ((uint64_t)cell[1] + 1) > (uint64_t)first.height + second.height) {
        return refuse(paths[2], "a cell names a tile outside the atlases");
      }
      for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t row = 16 * (uint32_t)cell[1] + k;
        const uint8_t* source = row < first.height ? atlas_pixel(&first, row, 16 * (uint32_t)cell[0])
                                                   : atlas_pixel(&second, row - first.height, 16 * (uint32_t)cell[0]);
        memcpy(picture_pixel(picture_width, picture_height, 16 * r + k, 16 * c), source, 64);
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  const int grid = argc == 6 && strcmp(argv[1], "tilejoin2") == 0;
  if (!grid && !(argc == 5 && strcmp(argv[1], "tilejoin") == 0)) {
    fputs("usage: bare_painter tilejoin <atlas.bmp> <layer table> <picture.bmp>\n"
          "       bare_painter tilejoin2 <first atlas.bmp> <second atlas.bmp> <grid map> <picture.bmp>\n",
          stderr);
    return 2;
  }
  uint32_t file_bytes = 0;
  if ((grid ? paint_grid(argv + 2, &file_bytes) : paint_bordered(argv + 2, &file_bytes)) != 0) return 1;
  const char* path = argv[argc - 1];
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, picture, file_bytes) != (ssize_t)file_bytes || close(fd) != 0) {
    perror(path);
    return 1;
  }
  return 0;
}
