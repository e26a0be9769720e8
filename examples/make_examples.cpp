// make_examples: draws the example inputs of the demo and writes them into a directory.
//
//   make_examples <directory>
//
//   atlas.bmp, atlas.map              tilejoin: 32-pixel bordered tiles of a meadow, and a layer
//                                     table with ground, objects, a zero-size layer and a fence
//   00101.bmp, 00102.bmp, 00103.dat   tilejoin2: two atlases of 16-pixel dungeon tiles (stacked
//                                     first over second) and a grid map with a base grid and two
//                                     patches; "auto auto 00103.dat" finds the atlases
//
// Everything is drawn from a fixed hash, so every run writes the same files. Textures repeat
// with the cell size, so neighbouring tiles join without seams. Each tilejoin tile has a magenta
// top and left border, which a correct run never shows, and a dark right and bottom border, which
// shows only as the one-pixel line a tile leaves in an empty neighbouring cell of its layer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Colours, noise and pictures

struct Rgb {
  double r = 0;
  double g = 0;
  double b = 0;
};

Rgb mix(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb shade(Rgb c, double k) { return {c.r * k, c.g * k, c.b * k}; }

double smooth(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// 1 inside a band [a, b] that fades out over `soft` on both sides.
double band(double v, double a, double b, double soft) {
  return smooth((v - a + soft) / soft) * smooth((b + soft - v) / soft);
}

std::uint32_t mix_bits(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352dU;
  h ^= h >> 15;
  h *= 0x846ca68bU;
  h ^= h >> 16;
  return h;
}

// Uniform value in [0, 1) for an integer point and a seed.
double random01(int x, int y, std::uint32_t seed) {
  const std::uint32_t row = mix_bits(static_cast<std::uint32_t>(y) + seed * 0x85EBCA77U);
  const std::uint32_t h = mix_bits(static_cast<std::uint32_t>(x) * 0x9E3779B1U ^ row);
  return static_cast<double>(h) / 4294967296.0;
}

int wrap(int i, int n) { return ((i % n) + n) % n; }

// Smooth value noise in [0, 1) with lattice points every `spacing` pixels, repeating every
// `period` pixels (spacing divides period), so a texture made of it tiles without seams.
double lattice_noise(double x, double y, int period, int spacing, std::uint32_t seed) {
  const int n = period / spacing;
  const double gx = x / spacing;
  const double gy = y / spacing;
  const int x0 = static_cast<int>(std::floor(gx));
  const int y0 = static_cast<int>(std::floor(gy));
  const double fx = smooth(gx - x0);
  const double fy = smooth(gy - y0);
  auto at = [&](int i, int j) { return random01(wrap(i, n), wrap(j, n), seed); };
  const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * fx;
  const double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * fx;
  return top + (bottom - top) * fy;
}

// Three octaves of lattice noise repeating every `period` pixels (30 or 16).
double fractal_noise(double x, double y, int period, std::uint32_t seed) {
  const int coarse = period == 30 ? 10 : 8;
  const int middle = period == 30 ? 5 : 4;
  const int fine = period == 30 ? 3 : 2;
  return 0.5 * lattice_noise(x, y, period, coarse, seed) + 0.3 * lattice_noise(x, y, period, middle, seed + 1) +
         0.2 * lattice_noise(x, y, period, fine, seed + 2);
}

// Brightness of a sphere-like surface at normalised position (nx, ny) inside a unit circle, lit
// from the top left.
double sphere_light(double nx, double ny) {
  const double nz = std::sqrt(std::max(0.0, 1 - nx * nx - ny * ny));
  const double diffuse = std::max(0.0, -0.48 * nx - 0.56 * ny + 0.67 * nz);
  return 0.45 + 0.7 * diffuse;
}

double length(double x, double y) { return std::sqrt(x * x + y * y); }

// Distance from (x, y) to the segment from (ax, ay) to (bx, by).
double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return length(x - ax - t * dx, y - ay - t * dy);
}

// Normalised distance from the centre of an ellipse: below 1 inside.
double ellipse(double x, double y, double cx, double cy, double rx, double ry) {
  return length((x - cx) / rx, (y - cy) / ry);
}

// A picture held top-down.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
  }
  Rgb& at(int x, int y) { return pixels[index(x, y)]; }
  const Rgb& at(int x, int y) const { return pixels[index(x, y)]; }
};

Image make_image(int width, int height) {
  return Image{width, height, std::vector<Rgb>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
}

// Paints one tile-local pixel (px, py), counted from the tile's top-left corner.
using TilePaint = std::function<Rgb(int px, int py)>;

// ---------------------------------------------------------------------------------------------
// Files

void put_u16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

void set_u16(std::vector<std::uint8_t>& out, std::size_t offset, unsigned value) {
  out[offset] = static_cast<std::uint8_t>(value & 0xFF);
  out[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }

// An uncompressed 32-bit BMP file, rows bottom-up, alpha 255.
std::vector<std::uint8_t> encode_bmp(const Image& image) {
  const auto pixel_bytes = static_cast<std::uint32_t>(image.width * image.height * 4);
  std::vector<std::uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  put_u32(out, 54 + pixel_bytes);
  put_u32(out, 0);
  put_u32(out, 54);
  put_u32(out, 40);
  put_u32(out, static_cast<std::uint32_t>(image.width));
  put_u32(out, static_cast<std::uint32_t>(image.height));
  put_u16(out, 1);
  put_u16(out, 32);
  put_u32(out, 0);  // uncompressed
  put_u32(out, pixel_bytes);
  put_u32(out, 2835);  // 72 dpi
  put_u32(out, 2835);
  put_u32(out, 0);
  put_u32(out, 0);
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) {
      const Rgb c = image.at(x, y);
      out.push_back(channel(c.b));
      out.push_back(channel(c.g));
      out.push_back(channel(c.r));
      out.push_back(255);
    }
  }
  return out;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

// One layer of a tile map, as rows of characters; a space is an empty cell.
struct CharLayer {
  int x = 0;
  int y = 0;
  std::vector<std::string> rows;
};

int layer_width(const CharLayer& layer) { return layer.rows.empty() ? 0 : static_cast<int>(layer.rows[0].size()); }
int layer_height(const CharLayer& layer) { return layer.rows.empty() ? 0 : static_cast<int>(layer.rows.size()); }

// Atlas position (column, row) of every tile key.
using TileKeys = std::map<char, std::pair<int, int>>;

// The cells of a layer, 2 bytes each, row by row; 0xFF 0xFF for a space.
std::vector<std::uint8_t> encode_cells(const CharLayer& layer, const TileKeys& keys) {
  std::vector<std::uint8_t> out;
  for (const std::string& row : layer.rows) {
    if (static_cast<int>(row.size()) != layer_width(layer)) throw std::logic_error("ragged layer row: " + row);
    for (const char key : row) {
      if (key == ' ') {
        out.push_back(0xFF);
        out.push_back(0xFF);
        continue;
      }
      const auto tile = keys.find(key);
      if (tile == keys.end()) throw std::logic_error(std::string("no tile for key ") + key);
      out.push_back(static_cast<std::uint8_t>(tile->second.first));
      out.push_back(static_cast<std::uint8_t>(tile->second.second));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Meadow (tilejoin): 32-pixel tiles whose inner 30 x 30 pixels reach the picture

constexpr int meadow_cell = 30;

Rgb grass(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  const double n = fractal_noise(x, y, meadow_cell, 11);
  Rgb c = mix({62, 128, 50}, {116, 176, 70}, n * 1.3 - 0.1);
  const double speck = random01(px, py, 12);
  if (speck > 0.9) c = shade(c, 0.82);
  if (speck < 0.05) c = mix(c, {168, 200, 96}, 0.5);
  return c;
}

Rgb sand(int px, int py) {
  const double n = fractal_noise(px + 0.5, py + 0.5, meadow_cell, 21);
  Rgb c = mix({212, 186, 130}, {238, 220, 168}, n);
  const double speck = random01(px, py, 22);
  if (speck > 0.93) c = shade(c, 0.88);
  if (speck < 0.04) c = mix(c, {255, 248, 224}, 0.6);
  return c;
}

// Water from shallow (depth 0) to deep (depth 1), with broken ripple lines.
Rgb water(int px, int py, double depth) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = mix({88, 168, 210}, {34, 88, 164}, depth);
  c = mix(c, shade(c, 0.9), lattice_noise(x, y, meadow_cell, 10, 31));
  // Ripple lines every 7.5 pixels, bent by noise and broken by a second noise.
  const double wave = (y + 5 * lattice_noise(x, y, meadow_cell, 10, 32)) / 7.5;
  const double phase = wave - std::floor(wave);
  const double broken = lattice_noise(x, y, meadow_cell, 5, 33);
  if (phase < 0.16 && broken > 0.55) c = mix(c, {200, 232, 248}, 0.55);
  return c;
}

Rgb dirt(int px, int py) {
  const double n = fractal_noise(px + 0.5, py + 0.5, meadow_cell, 41);
  Rgb c = mix({138, 100, 62}, {176, 134, 88}, n);
  const double speck = random01(px, py, 42);
  if (speck > 0.95) c = {150, 142, 128};
  if (speck < 0.05) c = shade(c, 0.8);
  return c;
}

// Grass, sand and water after the water weight of the tile's four corners (bits: 1 top left,
// 2 top right, 4 bottom left, 8 bottom right), blended across the tile. Neighbouring tiles agree
// on their shared corners, so coastlines run on from tile to tile.
Rgb shore(int px, int py, int corners) {
  const double u = (px + 0.5) / meadow_cell;
  const double v = (py + 0.5) / meadow_cell;
  auto weight = [&](int bit) { return (corners & bit) != 0 ? 1.0 : 0.0; };
  const double top = weight(1) + (weight(2) - weight(1)) * u;
  const double bottom = weight(4) + (weight(8) - weight(4)) * u;
  const double f = top + (bottom - top) * v + 0.26 * (fractal_noise(px + 0.5, py + 0.5, meadow_cell, 51) - 0.5);
  if (f < 0.34) return mix(grass(px, py), shade(grass(px, py), 0.9), smooth((f - 0.28) / 0.06));
  if (f < 0.46) return sand(px, py);
  if (f < 0.5) return mix(shade(sand(px, py), 0.86), {236, 244, 246}, smooth((f - 0.46) / 0.03));
  return water(px, py, (f - 0.5) * 1.7);
}

// A dirt path from the tile centre to the middle of each connected edge (1 top, 2 right,
// 4 bottom, 8 left), with a wobbling edge that repeats from tile to tile.
Rgb path(int px, int py, int edges) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  const double centre = meadow_cell / 2.0;
  double d = length(x - centre, y - centre);
  if ((edges & 1) != 0) d = std::min(d, segment_distance(x, y, centre, centre, centre, 0));
  if ((edges & 2) != 0) d = std::min(d, segment_distance(x, y, centre, centre, meadow_cell, centre));
  if ((edges & 4) != 0) d = std::min(d, segment_distance(x, y, centre, centre, centre, meadow_cell));
  if ((edges & 8) != 0) d = std::min(d, segment_distance(x, y, centre, centre, 0, centre));
  const double radius = 6.5 + 2.4 * (fractal_noise(x, y, meadow_cell, 61) - 0.5);
  if (d < radius - 1.2) return dirt(px, py);
  if (d < radius) return shade(dirt(px, py), 0.84);
  if (d < radius + 1.5) return mix(grass(px, py), {170, 176, 92}, 0.35);
  return grass(px, py);
}

Rgb grass_with_tufts(int px, int py) {
  Rgb c = grass(px, py);
  // Clover patch and a few daisies, kept away from the edges so the tile joins plain grass.
  const double clover = lattice_noise(px + 0.5, py + 0.5, meadow_cell, 5, 71);
  const double inside = band(px + 0.5, 6, 24, 3) * band(py + 0.5, 6, 24, 3);
  c = mix(c, {52, 112, 44}, inside * smooth((clover - 0.55) / 0.1));
  static const int daisies[][2] = {{9, 10}, {19, 8}, {14, 19}, {22, 20}};
  for (const auto& daisy : daisies) {
    const int dx = std::abs(px - daisy[0]);
    const int dy = std::abs(py - daisy[1]);
    if (dx + dy == 1) c = {246, 246, 236};
    if (dx + dy == 0) c = {246, 200, 60};
  }
  return c;
}

// Darkens the ground under an object: an ellipse offset to the bottom right.
Rgb with_shadow(Rgb ground, double x, double y, double cx, double cy, double rx, double ry) {
  const double e = ellipse(x, y, cx, cy, rx, ry);
  return mix(ground, shade(ground, 0.62), 1 - smooth((e - 0.8) / 0.25));
}

Rgb tree(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = with_shadow(grass(px, py), x, y, 18, 23, 11, 5);
  if (x > 13 && x < 17.5 && y > 16 && y < 26) {
    c = mix({92, 60, 34}, {128, 88, 52}, (x - 13) / 4.5 < 0.4 ? 1.0 : 0.3);
    if (random01(px, py, 81) > 0.8) c = shade(c, 0.8);
  }
  // Lumpy round crown.
  const double cx = 15;
  const double cy = 11.5;
  const double r = 10.5 + 1.3 * (lattice_noise(x, y, meadow_cell, 3, 82) - 0.5);
  const double d = length(x - cx, y - cy);
  if (d < r) {
    const double light = sphere_light((x - cx) / 11, (y - cy) / 11);
    c = shade(mix({40, 104, 40}, {96, 168, 60}, lattice_noise(x, y, meadow_cell, 3, 83)), light * 1.05);
    if (random01(px, py, 84) > 0.88) c = mix(c, {150, 200, 90}, 0.5);
  }
  return c;
}

Rgb pine(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = with_shadow(grass(px, py), x, y, 17.5, 25, 9, 4);
  if (std::abs(x - 15) < 1.8 && y > 22 && y < 27) c = {96, 64, 38};
  // Three stacked tiers, each a triangle wider than the one above.
  for (int tier = 0; tier < 3; ++tier) {
    const double top = 1 + 6.5 * tier;
    const double bottom = top + 11;
    if (y < top || y > bottom) continue;
    const double half = (y - top) / (bottom - top) * (7 + 2.5 * tier);
    if (std::abs(x - 15) > half) continue;
    const double side = (x - 15) / (half + 0.5);
    c = shade(mix({30, 84, 46}, {54, 124, 64}, 0.5 - side * 0.5), 0.85 + 0.2 * (1 - (y - top) / 11));
    if (random01(px, py, 91) > 0.9) c = shade(c, 0.8);
  }
  return c;
}

Rgb bush(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = with_shadow(grass(px, py), x, y, 17, 21, 11, 5);
  static const double blobs[][3] = {{10, 17, 6.5}, {20, 16, 7}, {15, 11, 6.5}};
  for (const auto& blob : blobs) {
    const double d = length(x - blob[0], y - blob[1]);
    if (d < blob[2]) {
      c = shade(mix({44, 110, 44}, {84, 150, 56}, lattice_noise(x, y, meadow_cell, 3, 101)),
                sphere_light((x - blob[0]) / blob[2], (y - blob[1]) / blob[2]));
    }
  }
  static const int berries[][2] = {{9, 15}, {14, 9}, {21, 13}, {18, 19}, {12, 20}};
  for (const auto& berry : berries) {
    if (std::abs(px - berry[0]) + std::abs(py - berry[1]) <= 1) c = {206, 40, 50};
    if (px == berry[0] && py == berry[1] - 1) c = {250, 150, 150};
  }
  return c;
}

Rgb flowers(int px, int py) {
  Rgb c = grass(px, py);
  struct Flower {
    int x, y;
    Rgb petals;
  };
  static const Flower bed[] = {{6, 7, {226, 52, 60}},    {15, 5, {250, 210, 60}},  {23, 9, {246, 246, 240}},
                               {10, 15, {180, 90, 210}}, {20, 17, {226, 52, 60}},  {5, 22, {250, 210, 60}},
                               {14, 24, {246, 246, 240}}, {24, 24, {180, 90, 210}}, {17, 11, {246, 140, 40}}};
  for (const Flower& f : bed) {
    const int dx = std::abs(px - f.x);
    const int dy = std::abs(py - f.y);
    if (dx == 0 && dy >= 2 && dy <= 3 && py > f.y) c = {48, 110, 40};  // stem
    if (dx + dy == 1 || (dx == 1 && dy == 1 && (px + py) % 2 == 0)) c = f.petals;
    if (dx == 0 && dy == 0) c = {252, 232, 120};
  }
  return c;
}

Rgb rock(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = with_shadow(grass(px, py), x, y, 17.5, 21, 12, 6);
  const double e = ellipse(x, y, 15, 16, 11, 8.5 + (y < 16 ? -1.5 : 0));
  if (e < 1) {
    const double light = sphere_light((x - 15) / 11, (y - 16) / 9);
    c = shade(mix({118, 116, 112}, {156, 152, 146}, fractal_noise(x, y, meadow_cell, 111)), light);
    if (segment_distance(x, y, 9, 12, 14, 17) < 0.7 || segment_distance(x, y, 14, 17, 13, 22) < 0.7) {
      c = shade(c, 0.6);
    }
    if (lattice_noise(x, y, meadow_cell, 3, 112) > 0.72 && y < 14) c = mix(c, {90, 130, 60}, 0.6);  // moss
  }
  return c;
}

// The house covers 2 x 2 cells: (hx, hy) runs over 60 x 60 pixels, roof above, wall below.
Rgb house(int hx, int hy) {
  const double x = hx + 0.5;
  const double y = hy + 0.5;
  Rgb c = grass(hx % meadow_cell, hy % meadow_cell);
  if (x > 53 && x < 59 && y > 10) c = shade(c, 0.66);  // shadow on the right
  // Chimney behind the roof.
  if (x > 40 && x < 47 && y < 12) {
    c = (hy % 3 == 2 || (hx + (hy / 3) * 3) % 6 == 0) ? Rgb{88, 80, 78} : Rgb{140, 128, 120};
    if (y < 2) c = {60, 56, 54};
  }
  // Shingled roof.
  if (x > 2 && x < 58 && y > 4 && y < 35) {
    const int row = (hy - 4) / 5;
    const int offset = (row % 2) * 3;
    c = mix({148, 50, 40}, {200, 88, 60}, 1 - (y - 4) / 31);
    if ((hy - 4) % 5 == 4) c = shade(c, 0.7);
    if ((hx + offset) % 6 == 0) c = shade(c, 0.82);
    if ((hx + offset) % 6 == 1 && (hy - 4) % 5 == 0) c = mix(c, {236, 150, 110}, 0.5);
    if (x < 5 || x > 55) c = shade(c, 0.8);
    if (y < 7) c = {108, 38, 32};  // ridge
    if (y > 32) c = {84, 32, 28};  // eave
  }
  // Timber-framed wall.
  if (x > 6 && x < 54 && y > 35) {
    c = mix({220, 204, 168}, {238, 226, 192}, fractal_noise(x, y, meadow_cell, 121));
    if (x < 8 || x > 52 || (x > 29 && x < 31) || y < 37) c = {108, 74, 46};
    if (y > 57) c = ((hx + (hy % 2) * 2) % 4 == 0) ? Rgb{96, 92, 88} : Rgb{140, 134, 126};  // footing
    if (x > 13 && x < 24 && y > 40 && y < 51) {  // window
      c = {118, 168, 210};
      if (x - 13 + (y - 40) < 7) c = {176, 212, 236};
      if (x < 14 || x > 23 || y < 41 || y > 50 || (x > 18 && x < 19.5) || (y > 45 && y < 46.5)) c = {92, 62, 40};
    }
    if (x > 38 && x < 52 && y > 42) {  // door
      c = ((hx - 39) % 3 == 0) ? Rgb{104, 66, 38} : Rgb{136, 88, 52};
      if (x < 39.5 || x > 50.5 || y < 43.5) c = {84, 54, 34};
      if (length(x - 48, y - 52) < 1.2) c = {236, 196, 80};
    }
  }
  return c;
}

Rgb boat(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = water(px, py, 0.85);
  if (ellipse(x, y, 17, 18, 13, 6) < 1) c = shade(c, 0.72);  // shadow on the water
  const double hull = ellipse(x, y, 15, 15, 13, 6.5);
  if (hull < 1) {
    c = mix({108, 68, 38}, {150, 100, 58}, 1 - (y - 9) / 13);
    if (ellipse(x, y, 15, 15, 11, 4.8) < 1) {
      c = ((py - 10) % 3 == 0) ? Rgb{150, 108, 66} : Rgb{182, 136, 86};
      if ((x > 9 && x < 11) || (x > 19 && x < 21)) c = {112, 74, 42};  // seats
    }
  }
  return c;
}

Rgb lily_pads(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = water(px, py, 0.85);
  static const double pads[][3] = {{9, 10, 5.5}, {20, 18, 6.5}, {10, 22, 4}};
  for (const auto& pad : pads) {
    const double dx = x - pad[0];
    const double dy = y - pad[1];
    const double d = length(dx, dy);
    const bool notch = dx > 0 && std::abs(dy) < dx * 0.45;
    if (d < pad[2] && !notch) {
      c = shade(mix({58, 128, 52}, {102, 170, 70}, 1 - d / pad[2]), 0.9 + 0.1 * (dy < 0 ? 1 : 0));
      if (d > pad[2] - 1) c = shade(c, 0.8);
    } else if (d < pad[2] + 1.2 && !notch && dy > 0) {
      c = shade(c, 0.8);
    }
  }
  const double bloom = length(x - 18, y - 16);
  if (bloom < 2.8) c = mix({250, 250, 250}, {236, 120, 168}, bloom / 2.8);
  if (bloom < 0.9) c = {250, 216, 80};
  return c;
}

Rgb fence(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = grass(px, py);
  if ((y > 12 && y < 14) || (y > 20 && y < 22) || (x > 16 && x < 18.5 && y > 8 && y < 27)) c = shade(c, 0.66);
  const Rgb wood = {174, 124, 74};
  if ((y > 10 && y < 13) || (y > 18 && y < 21)) c = (py == 12 || py == 20) ? shade(wood, 0.7) : wood;
  if (x > 13 && x < 17 && y > 6 && y < 26) {
    c = x < 14 ? shade(wood, 1.15) : (x > 16 ? shade(wood, 0.75) : wood);
    if (y < 8) c = shade(wood, 1.2);
  }
  return c;
}

// Atlas picture of bordered tiles; tile k of `paints` goes to column k % columns, row k / columns.
Image meadow_atlas(const std::vector<TilePaint>& paints, int columns) {
  const int rows = (static_cast<int>(paints.size()) + columns - 1) / columns;
  Image atlas = make_image(32 * columns, 32 * rows);
  for (std::size_t k = 0; k < paints.size(); ++k) {
    const int left = 32 * (static_cast<int>(k) % columns);
    const int top = 32 * (static_cast<int>(k) / columns);
    for (int ty = 0; ty < 32; ++ty) {
      for (int tx = 0; tx < 32; ++tx) {
        Rgb c;
        if (tx == 0 || ty == 0) {
          c = {255, 0, 255};  // never reaches a picture
        } else if (tx == 31 || ty == 31) {
          c = {34, 26, 22};  // shows next to an empty cell of the same layer
        } else {
          c = paints[k](tx - 1, ty - 1);
        }
        atlas.at(left + tx, top + ty) = c;
      }
    }
  }
  return atlas;
}

// Water corners of the lake: true where the corner point (cx, cy) of the cell grid is water.
bool lake_corner(int cx, int cy) { return (cx >= 11 && cy >= 5) || (cx >= 9 && cy >= 8); }

void write_meadow(const std::string& directory) {
  // Tile keys and painters, in atlas order (8 tiles a row).
  struct Entry {
    char key;
    TilePaint paint;
  };
  auto quarter = [](int i, int j) { return [i, j](int px, int py) { return house(30 * i + px, 30 * j + py); }; };
  const std::vector<Entry> entries = {
      {'g', grass},
      {'h', grass_with_tufts},
      {'a', [](int px, int py) { return shore(px, py, 8); }},
      {'b', [](int px, int py) { return shore(px, py, 12); }},
      {'c', [](int px, int py) { return shore(px, py, 10); }},
      {'d', [](int px, int py) { return shore(px, py, 14); }},
      {'w', [](int px, int py) { return shore(px, py, 15); }},
      {'-', [](int px, int py) { return path(px, py, 2 | 8); }},
      {'|', [](int px, int py) { return path(px, py, 1 | 4); }},
      {'^', [](int px, int py) { return path(px, py, 1 | 2 | 8); }},
      {'v', [](int px, int py) { return path(px, py, 2 | 4 | 8); }},
      {'<', [](int px, int py) { return path(px, py, 8); }},
      {'A', tree},
      {'P', pine},
      {'B', bush},
      {'F', flowers},
      {'R', rock},
      {'1', quarter(0, 0)},
      {'2', quarter(1, 0)},
      {'3', quarter(0, 1)},
      {'4', quarter(1, 1)},
      {'O', boat},
      {'L', lily_pads},
      {'#', fence},
  };
  constexpr int columns = 8;
  TileKeys keys;
  std::vector<TilePaint> paints;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    keys[entries[k].key] = {static_cast<int>(k) % columns, static_cast<int>(k) / columns};
    paints.push_back(entries[k].paint);
  }
  const std::map<int, char> shore_keys = {{8, 'a'}, {12, 'b'}, {10, 'c'}, {14, 'd'}, {15, 'w'}};

  // Ground: grass with a path; the lake is filled in from its corners below.
  CharLayer ground{0, 0,
                   {"ghgggggghggggggg",
                    "gggghgggggghgggg",
                    "ggggggggggggghgg",
                    "gghgggggghgggggg",
                    "gggggggggggggggg",
                    "---v--^--<gggggg",
                    "ggg|gggggggggggg",
                    "ggg|gghggggggggg",
                    "ggg|gggggggggggg",
                    "ggh|gggggggggggg"}};
  for (int r = 0; r < layer_height(ground); ++r) {
    for (int c = 0; c < layer_width(ground); ++c) {
      const int corners = (lake_corner(c, r) ? 1 : 0) | (lake_corner(c + 1, r) ? 2 : 0) |
                          (lake_corner(c, r + 1) ? 4 : 0) | (lake_corner(c + 1, r + 1) ? 8 : 0);
      if (corners == 0) continue;
      char& cell = ground.rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      if (cell != 'g' && cell != 'h') throw std::logic_error("the lake runs into the path");
      cell = shore_keys.at(corners);
    }
  }
  // Objects over the ground, most cells empty.
  const CharLayer objects{0, 0,
                          {"PAP    A   P AP ",
                           "A P  F      A  P",
                           "  B        R    ",
                           " F   12  B    F ",
                           "A  F 34 F       ",
                           "                ",
                           " R      B    L  ",
                           "            O   ",
                           "A    F       L  ",
                           "PA  A  B     O L"}};
  // A fence with a gap where the path runs through it.
  const CharLayer overlay{1, 7, {"## ####"}};
  // Object tiles carry their own ground: land objects stand on plain grass, boats on open water.
  for (int r = 0; r < layer_height(objects); ++r) {
    for (int c = 0; c < layer_width(objects); ++c) {
      const char object = objects.rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      const char under = ground.rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      const bool on_water = object == 'O' || object == 'L';
      if (object != ' ' && (on_water ? under != 'w' : under != 'g' && under != 'h')) {
        throw std::logic_error(std::string("object ") + object + " on the wrong ground");
      }
    }
  }

  const Image atlas = meadow_atlas(paints, columns);
  write_file(directory + "/atlas.bmp", encode_bmp(atlas));

  // Layer table: header (layer count, then unused), one 16-byte record per layer, then cells.
  struct Record {
    int x, y, width, height;
    std::vector<std::uint8_t> cells;
  };
  const std::vector<Record> records = {
      {ground.x, ground.y, layer_width(ground), layer_height(ground), encode_cells(ground, keys)},
      {objects.x, objects.y, layer_width(objects), layer_height(objects), encode_cells(objects, keys)},
      {4, 2, 0, 3, {}},  // zero width: keeps its index, paints nothing, does not widen the canvas
      {overlay.x, overlay.y, layer_width(overlay), layer_height(overlay), encode_cells(overlay, keys)},
  };
  std::vector<std::uint8_t> table;
  put_u16(table, static_cast<unsigned>(records.size()));
  table.resize(16, 0);
  std::uint32_t cells_offset = static_cast<std::uint32_t>(16 + 16 * records.size());
  for (const Record& record : records) {
    put_u32(table, 0);
    put_u32(table, cells_offset);
    put_u16(table, static_cast<unsigned>(record.x));
    put_u16(table, static_cast<unsigned>(record.y));
    put_u16(table, static_cast<unsigned>(record.width));
    put_u16(table, static_cast<unsigned>(record.height));
    cells_offset += static_cast<std::uint32_t>(record.cells.size());
  }
  for (const Record& record : records) table.insert(table.end(), record.cells.begin(), record.cells.end());
  write_file(directory + "/atlas.map", table);
}

// ---------------------------------------------------------------------------------------------
// Dungeon (tilejoin2): 16-pixel tiles, no border

constexpr int dungeon_cell = 16;

double stone_noise(int px, int py, std::uint32_t seed) { return fractal_noise(px + 0.5, py + 0.5, dungeon_cell, seed); }

// A flagstone per tile, with mortar on its top and left edge so that tiles form a grid.
Rgb floor_slab(int px, int py) {
  Rgb c = mix({88, 86, 96}, {124, 120, 128}, stone_noise(px, py, 201));
  if (random01(px, py, 202) > 0.93) c = shade(c, 0.88);
  if (px == 0 || py == 0) return {50, 46, 54};
  if (px == 1 || py == 1) return shade(c, 1.12);
  if (px == 15 || py == 15) return shade(c, 0.86);
  return c;
}

Rgb floor_cracked(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  if (segment_distance(x, y, 3, 4, 8, 8) < 0.6 || segment_distance(x, y, 8, 8, 13, 11) < 0.6 ||
      segment_distance(x, y, 8, 8, 7, 14) < 0.55) {
    c = {46, 42, 50};
  }
  return c;
}

Rgb floor_moss(int px, int py) {
  Rgb c = floor_slab(px, py);
  const double moss = lattice_noise(px + 0.5, py + 0.5, dungeon_cell, 4, 211);
  if (moss > 0.58) c = mix(c, {72, 112, 58}, 0.45 + (moss - 0.58) * 2);
  return c;
}

Rgb floor_ornate(int px, int py) {
  Rgb c = floor_slab(px, py);
  const double d = std::abs(px + 0.5 - 8.5) + std::abs(py + 0.5 - 8.5);
  if (d < 5.5) c = mix({160, 120, 54}, {222, 180, 84}, 1 - d / 5.5);
  if (d > 5 && d < 5.9) c = {92, 70, 40};
  return c;
}

Rgb wall_top(int px, int py) {
  Rgb c = mix({38, 34, 44}, {66, 60, 72}, stone_noise(px, py, 221));
  if (random01(px, py, 222) > 0.95) c = {86, 80, 92};
  return c;
}

// Bricks four rows to a tile, shifted by half a brick on every other row.
Rgb bricks(int px, int py) {
  const int row = py / 4;
  const int shifted = px + (row % 2) * 4;
  const int brick = (shifted / 8) % 2;
  if (py % 4 == 3 || shifted % 8 == 7) return {40, 36, 44};
  Rgb c = mix({92, 78, 78}, {128, 108, 100}, random01(brick, row, 231) * 0.7 + 0.3 * stone_noise(px, py, 232));
  if (py % 4 == 0) c = shade(c, 1.15);
  return c;
}

Rgb bricks_cracked(int px, int py) {
  Rgb c = bricks(px, py);
  const double x = px + 0.5;
  const double y = py + 0.5;
  if (segment_distance(x, y, 10, 0, 8, 6) < 0.6 || segment_distance(x, y, 8, 6, 11, 12) < 0.6) c = {30, 26, 34};
  if (lattice_noise(x, y, dungeon_cell, 4, 241) > 0.66 && py > 10) c = mix(c, {70, 104, 56}, 0.6);
  return c;
}

Rgb dark_water(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = mix({26, 58, 104}, {40, 84, 132}, lattice_noise(x, y, dungeon_cell, 8, 251));
  // Streaks running with the flow (downwards), bent and broken by noise.
  const double flow = (x + 2.5 * lattice_noise(x, y, dungeon_cell, 8, 252)) / 4;
  const double phase = flow - std::floor(flow);
  if (phase < 0.2 && lattice_noise(x, y, dungeon_cell, 4, 253) > 0.6) c = mix(c, {110, 170, 210}, 0.5);
  return c;
}

// A water channel running down the tile between two stone kerbs.
Rgb channel_tile(int px, int py) {
  if (px <= 1 || px >= 14) {
    Rgb c = mix({118, 114, 120}, {146, 142, 148}, stone_noise(px, py, 261));
    if (px == 0 || px == 15 || py % 8 == 0) c = {60, 56, 64};
    if (px == 1) c = shade(c, 0.7);  // the kerb's inner face
    return c;
  }
  Rgb c = dark_water(px, py);
  if (px == 2 || px == 13) c = shade(c, 0.75);
  return c;
}

// The wall face where the channel comes out of the wall.
Rgb channel_outlet(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = bricks(px, py);
  const bool opening = std::abs(x - 8) < 5.5 && (y > 8 || length(x - 8, y - 8) < 5.5);
  if (opening) c = {16, 14, 22};
  if (opening && std::abs(x - 8) < 4.5 && y > 9) c = mix({40, 84, 132}, {120, 180, 220}, (y - 9) / 7 * 0.6);
  if (!opening && std::abs(x - 8) < 6.5 && (y > 7 || length(x - 8, y - 8) < 6.5)) c = {138, 132, 140};
  return c;
}

// Planks across the channel, from one floor edge to the other.
Rgb bridge(int px, int py) {
  Rgb c = channel_tile(px, py);
  if (py >= 2 && py <= 13) {
    c = (px % 4 == 3) ? Rgb{70, 46, 28} : mix({128, 88, 52}, {160, 116, 70}, random01(px / 4, 0, 271));
    if (py == 2 || py == 13) c = {82, 56, 34};
    if (random01(px, py, 272) > 0.9) c = shade(c, 0.85);
  } else if (py == 14) {
    c = shade(c, 0.6);  // the planks' shadow on the water
  }
  return c;
}

// A piece of a carpet; the flags say which sides of this piece are the carpet's outer edges.
Rgb carpet(int px, int py, bool left, bool top, bool right, bool bottom) {
  Rgb c = floor_slab(px, py);
  const bool inside = (!left || px >= 3) && (!top || py >= 3) && (!right || px <= 12) && (!bottom || py <= 12);
  if (!inside) {
    if ((right && px == 13 && (!bottom || py <= 13)) || (bottom && py == 13 && (!right || px <= 13))) {
      c = shade(c, 0.6);  // shadow of the carpet's edge
    }
    return c;
  }
  const bool trim = (left && px <= 4) || (top && py <= 4) || (right && px >= 11) || (bottom && py >= 11);
  if (trim) return (px + py) % 2 == 0 ? Rgb{214, 170, 70} : Rgb{184, 138, 52};
  const double d = std::abs(px % 8 - 3.5) + std::abs(py % 8 - 3.5);
  c = {136, 28, 40};
  if (d < 1.6) c = {206, 160, 70};
  if (d > 2.8 && d < 3.6) c = {96, 18, 30};
  return c;
}

Rgb stairs(int px, int py) {
  Rgb c = floor_slab(px, py);
  if (px >= 2 && px <= 13 && py >= 2) {
    const int step = (py - 2) / 3;
    c = shade({120, 114, 122}, 1.0 - 0.17 * step);
    if ((py - 2) % 3 == 2) c = shade(c, 0.55);
    if (px == 2 || px == 13) c = {70, 64, 74};
  }
  return c;
}

Rgb door(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = bricks(px, py);
  const bool arch = std::abs(x - 8) < 6 && (y > 7 || length(x - 8, y - 7) < 6);
  if (arch) c = {120, 116, 124};
  if (std::abs(x - 8) < 5 && (y > 7 || length(x - 8, y - 7) < 5)) {
    c = (px % 3 == 0) ? Rgb{78, 50, 30} : Rgb{116, 78, 46};
    if (py == 6 || py == 12) c = {50, 48, 56};  // iron bands
    if (length(x - 10.5, y - 10) < 1.1) c = {212, 180, 80};
  }
  return c;
}

Rgb grate(int px, int py) {
  Rgb c = floor_slab(px, py);
  if (px >= 3 && px <= 12 && py >= 3 && py <= 12) {
    c = {18, 16, 22};
    if (px % 3 == 0 || py == 3 || py == 12) c = {96, 96, 104};
    if (px % 3 == 1 && py > 3 && py < 12) c = {30, 40, 56};
  }
  return c;
}

Rgb rubble(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  static const double stones[][3] = {{5, 6, 2.6}, {10, 9, 2.2}, {6, 12, 1.8}, {12, 4, 1.5}, {9, 13, 1.3}};
  for (const auto& s : stones) {
    const double d = length(x - s[0], y - s[1]);
    if (d < s[2] + 0.8 && y > s[1]) c = shade(floor_slab(px, py), 0.65);
    if (d < s[2]) c = shade({132, 126, 130}, sphere_light((x - s[0]) / s[2], (y - s[1]) / s[2]));
  }
  return c;
}

Rgb puddle(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  const double e = ellipse(x, y, 8, 9, 6 + lattice_noise(x, y, dungeon_cell, 4, 281), 4);
  if (e < 1) c = mix({52, 80, 118}, {36, 58, 90}, e);
  if (e < 1 && std::abs(x - 6) < 2 && std::abs(y - 7.5) < 0.6) c = {150, 186, 214};
  return c;
}

Rgb torch(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = bricks(px, py);
  const double glow = std::max(0.0, 1 - length(x - 8, y - 5) / 9);
  c = mix(c, {255, 190, 110}, glow * glow * 0.8);
  if (px >= 7 && px <= 8 && py >= 8 && py <= 13) c = {52, 48, 56};
  if (px >= 5 && px <= 10 && py == 8) c = {70, 66, 76};
  const double flame = ellipse(x, y, 8, 5.5, 2.4, y < 5.5 ? 4.5 : 2.3);  // pointed above, round below
  if (flame < 1) c = mix({255, 250, 200}, {240, 120, 30}, flame);
  return c;
}

Rgb banner(int px, int py) {
  Rgb c = bricks(px, py);
  const int tail = std::abs(2 * px - 15) / 2;  // the V cut at the bottom
  if (px >= 4 && px <= 11 && py >= 2 && py <= 12 + (4 - tail) / 2) {
    c = px == 4 || px == 11 ? Rgb{110, 20, 30} : Rgb{158, 32, 44};
    const double d = std::abs(px + 0.5 - 8) + std::abs(py + 0.5 - 7.5);
    if (d < 2.6) c = {226, 184, 80};
  }
  if (py == 1 && px >= 3 && px <= 12) c = {96, 70, 40};
  return c;
}

Rgb bookshelf(int px, int py) {
  if (px == 0 || px == 15 || py == 0 || py == 5 || py == 10 || py == 15) return {96, 62, 36};
  if (px == 1 || px == 14) return {70, 44, 26};
  const int shelf = py / 5;
  const int book = (px + shelf * 2) / 2;
  const Rgb colours[] = {{150, 40, 40}, {50, 90, 150}, {60, 120, 60}, {170, 130, 50}, {110, 60, 130}};
  const auto pick = static_cast<std::size_t>(random01(book, shelf, 291) * 5);
  Rgb c = colours[std::min<std::size_t>(pick, 4)];
  if ((px + shelf * 2) % 2 == 1) c = shade(c, 0.8);
  if (py % 5 == 1 && random01(book, shelf, 292) > 0.6) c = {30, 22, 18};  // shorter book
  return c;
}

Rgb chest(int px, int py, bool open) {
  Rgb c = floor_slab(px, py);
  if (py == 14 && px >= 3 && px <= 13) c = shade(c, 0.55);
  if (px < 2 || px > 13 || py < (open ? 1 : 4) || py > 13) return c;
  if (open && py < 6) {
    c = py < 5 ? Rgb{92, 58, 34} : Rgb{60, 36, 20};  // the lid, opened back
    if (px == 4 || px == 11) c = {200, 160, 64};
    return c;
  }
  c = py < 7 ? Rgb{150, 98, 56} : Rgb{122, 78, 44};
  if (!open && py == 7) c = {76, 48, 28};
  if (px == 2 || px == 13 || py == 13) c = {76, 48, 28};
  if (px == 4 || px == 11) c = {206, 166, 66};
  if (!open && px >= 7 && px <= 8 && py >= 6 && py <= 8) c = {236, 204, 96};
  if (open && py >= 6 && py <= 8 && px >= 3 && px <= 12) {
    c = random01(px, py, 301) > 0.4 ? Rgb{250, 214, 80} : Rgb{196, 150, 40};
  }
  return c;
}

Rgb barrel(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  if (ellipse(x, y, 9, 14, 6, 1.8) < 1) c = shade(c, 0.6);
  if (std::abs(x - 8) < 5.5 && y > 3 && y < 14) {
    const double side = (x - 8) / 5.5;
    c = shade((px % 3 == 0) ? Rgb{104, 68, 38} : Rgb{144, 98, 56}, 1.05 - 0.4 * side * side - 0.15 * side);
    if (py == 6 || py == 11) c = {64, 62, 70};
  }
  if (ellipse(x, y, 8, 3.5, 5.5, 2) < 1) c = {108, 72, 42};
  if (ellipse(x, y, 8, 3.5, 4.2, 1.3) < 1) c = {136, 92, 54};
  return c;
}

Rgb crate(int px, int py) {
  Rgb c = floor_slab(px, py);
  if ((px == 14 && py >= 3) || (py == 14 && px >= 3)) c = shade(c, 0.55);
  if (px >= 2 && px <= 13 && py >= 2 && py <= 13) {
    c = {160, 118, 70};
    if (px <= 3 || px >= 12 || py <= 3 || py >= 12 || px == py || px == 15 - py) c = {118, 82, 46};
    if (px == 2 || px == 13 || py == 2 || py == 13) c = {84, 56, 32};
  }
  return c;
}

// Column of a pillar standing on the tile below; top = the pillar's upper tile.
Rgb pillar(int px, int py, bool top) {
  Rgb c = floor_slab(px, py);
  const double side = (px + 0.5 - 8) / 4.5;
  if (!top && py >= 12 && px >= 3 && px <= 14) c = shade(c, 0.6);  // shadow
  if (std::abs(side) < 1 && (top || py <= 12)) c = shade({150, 146, 154}, 1.1 - 0.45 * side * side - 0.2 * side);
  if (top && py <= 3 && px >= 2 && px <= 13) {  // capital
    c = py == 3 ? Rgb{96, 92, 100} : shade({170, 166, 174}, 1.0 - 0.03 * px);
  }
  if (!top && py >= 10 && py <= 13 && px >= 2 && px <= 13) {  // base
    c = py == 13 ? Rgb{80, 76, 86} : shade({164, 160, 168}, 1.0 - 0.03 * px);
  }
  return c;
}

Rgb coins(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  static const double piles[][3] = {{6, 10, 3.5}, {10.5, 11, 3}, {8, 7, 2.6}, {12, 6, 1.4}, {4, 5, 1.3}};
  for (const auto& p : piles) {
    const double e = ellipse(x, y, p[0], p[1], p[2], p[2] * 0.75);
    if (e < 1) c = mix({255, 232, 120}, {184, 132, 30}, e + (y - p[1]) / p[2] * 0.3);
  }
  return c;
}

Rgb skull(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  const Rgb bone = {222, 214, 192};
  if (segment_distance(x, y, 2, 13, 13, 10) < 0.9 || segment_distance(x, y, 3, 9, 12, 14) < 0.9) c = shade(bone, 0.9);
  const double head = ellipse(x, y, 8, 6.5, 4, 3.8);
  if (head < 1 || (std::abs(x - 8) < 2.5 && y > 8 && y < 11.5)) c = shade(bone, 1.05 - 0.1 * (x - 8) / 4);
  if (ellipse(x, y, 6.3, 6.8, 1.2, 1.1) < 1 || ellipse(x, y, 9.7, 6.8, 1.2, 1.1) < 1) c = {30, 26, 30};
  if (std::abs(x - 8) < 2.5 && py == 10 && px % 2 == 0) c = {60, 54, 54};
  return c;
}

Rgb brazier(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  c = mix(c, {255, 170, 90}, std::max(0.0, 1 - length(x - 8, y - 7) / 8) * 0.5);
  if (std::abs(x - 8) < 1 && y > 10 && y < 15) c = {60, 56, 64};
  if (std::abs(x - 8) < 3.5 && py == 14) c = {60, 56, 64};
  if (ellipse(x, y, 8, 9, 6, 2.5) < 1 && y > 8) c = {84, 80, 92};
  const double flame = ellipse(x, y, 8, 6, 4.2, 4 + 1.5 * (y < 6 ? 1 : 0));
  if (flame < 1 && y < 9) c = mix({255, 244, 170}, {230, 90, 30}, flame);
  return c;
}

Rgb table(int px, int py) {
  Rgb c = floor_slab(px, py);
  if (py >= 12 && py <= 14 && px >= 3 && px <= 14) c = shade(c, 0.6);
  if ((px == 3 || px == 12) && py >= 9 && py <= 13) c = {80, 52, 30};
  if (px >= 1 && px <= 14 && py >= 3 && py <= 9) {
    c = (py % 3 == 0) ? Rgb{120, 80, 46} : Rgb{150, 104, 62};
    if (py == 9) c = {90, 60, 34};
  }
  if (px >= 9 && px <= 10 && py >= 1 && py <= 5) c = {236, 230, 210};  // candle
  if (px >= 9 && px <= 10 && py == 0) c = {255, 210, 100};
  if (ellipse(px + 0.5, py + 0.5, 5, 6, 2.2, 1.4) < 1) c = {200, 200, 210};  // plate
  return c;
}

Rgb pot(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  if (ellipse(x, y, 9, 14, 5, 1.5) < 1) c = shade(c, 0.6);
  const double body = ellipse(x, y, 8, 9, 5, 5);
  if (body < 1) c = shade({176, 96, 58}, sphere_light((x - 8) / 5, (y - 9) / 5));
  if (std::abs(x - 8) < 2.5 && y > 2 && y < 5) c = {150, 80, 48};
  if (std::abs(x - 8) < 3 && py == 2) c = {120, 64, 38};
  if (body < 1 && (py == 8 || py == 10)) c = shade(c, 0.75);
  return c;
}

Rgb mushrooms(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  static const double caps[][3] = {{5, 9, 3}, {11, 7, 2.5}, {9, 12, 2}};
  for (const auto& m : caps) {
    if (std::abs(x - m[0]) < 0.8 && y > m[1] && y < m[1] + m[2] + 1.5) c = {216, 210, 190};
    const double e = ellipse(x, y, m[0], m[1], m[2], m[2] * 0.7);
    if (e < 1 && y <= m[1] + 0.5) c = mix({120, 230, 200}, {40, 150, 150}, e);
  }
  return c;
}

Rgb cobweb(int px, int py) {
  const double x = px + 0.5;
  const double y = py + 0.5;
  Rgb c = floor_slab(px, py);
  const double r = length(x, y);
  const bool thread = segment_distance(x, y, 0, 0, 15, 6) < 0.45 || segment_distance(x, y, 0, 0, 6, 15) < 0.45 ||
                      segment_distance(x, y, 0, 0, 12, 12) < 0.45;
  const bool ring = (std::abs(r - 5) < 0.4 || std::abs(r - 9) < 0.4 || std::abs(r - 13) < 0.4) && x + y < 19;
  if (thread || ring) c = mix(c, {230, 230, 236}, 0.7);
  return c;
}

// An atlas of 16-pixel tiles; tile k of `paints` goes to column k % columns, row k / columns.
Image dungeon_atlas(const std::vector<TilePaint>& paints, int columns) {
  const int rows = (static_cast<int>(paints.size()) + columns - 1) / columns;
  Image atlas = make_image(dungeon_cell * columns, dungeon_cell * rows);
  for (std::size_t k = 0; k < paints.size(); ++k) {
    const int left = dungeon_cell * (static_cast<int>(k) % columns);
    const int top = dungeon_cell * (static_cast<int>(k) / columns);
    for (int py = 0; py < dungeon_cell; ++py) {
      for (int px = 0; px < dungeon_cell; ++px) atlas.at(left + px, top + py) = paints[k](px, py);
    }
  }
  return atlas;
}

void write_dungeon(const std::string& directory) {
  struct Entry {
    char key;
    TilePaint paint;
  };
  auto piece = [](bool l, bool t, bool r, bool b) {
    return [=](int px, int py) { return carpet(px, py, l, t, r, b); };
  };
  // The first atlas: floors, walls, water and the carpet (8 x 3 tiles).
  const std::vector<Entry> first = {
      {'.', floor_slab},         {'c', floor_cracked},  {',', floor_moss},    {'#', wall_top},
      {'=', bricks},             {'|', channel_tile},   {'O', channel_outlet}, {'H', bridge},
      {'7', piece(1, 1, 0, 0)},  {'8', piece(0, 1, 0, 0)}, {'9', piece(0, 1, 1, 0)}, {'4', piece(1, 0, 0, 0)},
      {'5', piece(0, 0, 0, 0)},  {'6', piece(0, 0, 1, 0)}, {'1', piece(1, 0, 0, 1)}, {'2', piece(0, 0, 0, 1)},
      {'3', piece(0, 0, 1, 1)},  {'S', stairs},         {'D', door},          {'g', grate},
      {'r', rubble},             {'f', floor_ornate},   {'%', bricks_cracked}, {'p', puddle},
  };
  // The second atlas, stacked below the first: things on walls and floors (8 x 2 tiles).
  const std::vector<Entry> second = {
      {'T', torch},    {'N', banner},  {'K', bookshelf},
      {'C', [](int px, int py) { return chest(px, py, false); }},
      {'o', [](int px, int py) { return chest(px, py, true); }},
      {'b', barrel},   {'X', crate},
      {'P', [](int px, int py) { return pillar(px, py, true); }},
      {'Q', [](int px, int py) { return pillar(px, py, false); }},
      {'$', coins},    {'x', skull},   {'F', brazier}, {'L', table}, {'u', pot}, {'m', mushrooms}, {'w', cobweb},
  };
  constexpr int columns = 8;
  const int first_rows = (static_cast<int>(first.size()) + columns - 1) / columns;
  TileKeys keys;
  std::vector<TilePaint> first_paints;
  std::vector<TilePaint> second_paints;
  for (std::size_t k = 0; k < first.size(); ++k) {
    keys[first[k].key] = {static_cast<int>(k) % columns, static_cast<int>(k) / columns};
    first_paints.push_back(first[k].paint);
  }
  for (std::size_t k = 0; k < second.size(); ++k) {
    // The tile grid runs on from the first atlas into the second.
    if (keys.count(second[k].key) != 0) throw std::logic_error("tile key used twice");
    keys[second[k].key] = {static_cast<int>(k) % columns, first_rows + static_cast<int>(k) / columns};
    second_paints.push_back(second[k].paint);
  }

  // Base grid: a hall with a water channel and a bridge.
  const CharLayer base{0, 0,
                       {"######################",
                        "#=T=N=KK=TD=%TOT=N=T=#",
                        "#w............|.....u#",
                        "#.....c.......|...g..#",
                        "#....,........|.....,#",
                        "#.........,...|..p...#",
                        "#.............H......#",
                        "#..r..........|.r....#",
                        "#....c........|......#",
                        "#.............|....,.#",
                        "#.S...........|......#",
                        "#,............|.....x#",
                        "######################"}};
  // Patch reaching past the base grid: a treasure room behind the hall's right wall, entered
  // through a doorway in it; spaces keep the base grid (or the void) visible.
  const CharLayer treasury{17, 8,
                           {"     ####",
                            "     =T=#",
                            "    .ffF#",
                            "    .fff#",
                            "     f$C#",
                            "    #o$f#",
                            "    #####"}};
  // Patch over the hall: pillars, a carpet and furniture, with the floor showing between them.
  const CharLayer furnishing{2, 2,
                             {"bX  FCF   b",
                              " P       P ",
                              " Q 78889 Q ",
                              "   45556   ",
                              "   45556  L",
                              "   45556   ",
                              " P 12223 P ",
                              " Q       Q ",
                              "         m "}};

  const Image first_atlas = dungeon_atlas(first_paints, columns);
  const Image second_atlas = dungeon_atlas(second_paints, columns);
  write_file(directory + "/00101.bmp", encode_bmp(first_atlas));
  write_file(directory + "/00102.bmp", encode_bmp(second_atlas));

  // Grid map: base size and cells, patch count, patch offsets (in units of 4 bytes), then the
  // patch records (x, y, width, height, cells), each starting on a multiple of 4.
  const std::vector<const CharLayer*> patches = {&treasury, &furnishing};
  std::vector<std::uint8_t> map;
  put_u16(map, static_cast<unsigned>(layer_width(base)));
  put_u16(map, static_cast<unsigned>(layer_height(base)));
  const std::vector<std::uint8_t> base_cells = encode_cells(base, keys);
  map.insert(map.end(), base_cells.begin(), base_cells.end());
  put_u16(map, static_cast<unsigned>(patches.size()));
  const std::size_t table = map.size();
  map.resize(table + 2 * patches.size(), 0);
  for (std::size_t k = 0; k < patches.size(); ++k) {
    map.resize((map.size() + 3) / 4 * 4, 0);
    set_u16(map, table + 2 * k, static_cast<unsigned>(map.size() / 4));
    const CharLayer& patch = *patches[k];
    put_u16(map, static_cast<unsigned>(patch.x));
    put_u16(map, static_cast<unsigned>(patch.y));
    put_u16(map, static_cast<unsigned>(layer_width(patch)));
    put_u16(map, static_cast<unsigned>(layer_height(patch)));
    const std::vector<std::uint8_t> cells = encode_cells(patch, keys);
    map.insert(map.end(), cells.begin(), cells.end());
  }
  write_file(directory + "/00103.dat", map);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  try {
    write_meadow(argv[1]);
    write_dungeon(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
