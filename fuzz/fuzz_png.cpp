// Fuzz target: the PNG picture writer, on any picture.
//
// Input: width (bytes 0-1) and height (bytes 2-3), 10 bits each, little-endian; a flags byte
// (bit 0: alpha, bit 1: pixels from a generator seeded by the pixel bytes, so that they do not
// compress and the image data spans several chunks, bit 2: the turn of a picture written beside
// others, bit 3: that turn's last step before the name fails, bit 4: a band fails to paint, bits 5
// to 7: the threads the writer may use, less one, with pieces of (byte 6 + 1) x 256 bytes); the
// band's rows (0: a band one byte short of a row); the band that fails (from 1); then pixel bytes,
// repeated over the canvas (4 bytes a pixel, rows top-down). The writer writes the picture into
// the scratch directory (it writes through OutputFile only); the file is read back and decoded
// here with zlib. Checks: a picture no PNG file holds and a band smaller than a row are refused
// with their messages; bands are asked top-down, each within the band; a failed band or a turn
// that fails drops the picture and leaves no file; a written file is the signature, IHDR of the
// picture's size at 8 bits and RGB or RGBA as asked, IDAT chunks and IEND, every chunk's CRC
// right, and its image data one deflate stream of rows of filter type 0 whose samples are the
// canvas's red, green, blue (and alpha) bytes; the writer returns the file's size.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "png_writer.h"
#include "tilekit/base/text.h"

namespace {

using fuzz::require;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t flag_alpha = 1;
constexpr std::uint8_t flag_generated = 2;
constexpr std::uint8_t flag_side_by_side = 4;
constexpr std::uint8_t flag_drop_at_commit = 8;
constexpr std::uint8_t flag_band_fails = 16;

// Thrown by the fuzz target's own band or turn to drop the picture.
struct Dropped {};

std::uint32_t big_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

Bytes read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  require(in.good(), "a written picture can be read back");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes the PNG file the writer makes of a width x height picture: checks its structure and
// returns the inflated image data.
Bytes decode_png(const Bytes& file, std::uint32_t width, std::uint32_t height, bool alpha) {
  static constexpr std::array<std::uint8_t, 8> signature = {137, 80, 78, 71, 13, 10, 26, 10};
  require(file.size() >= signature.size() && std::equal(signature.begin(), signature.end(), file.begin()),
          "a PNG file starts with the signature");
  std::vector<std::string> types;
  Bytes stream;
  std::size_t at = signature.size();
  while (at < file.size()) {
    require(file.size() - at >= 12, "a chunk holds its length, type and CRC");
    const std::uint32_t length = big_u32(&file[at]);
    require(file.size() - at - 12 >= length, "a chunk holds its data");
    const std::uint8_t* type = &file[at + 4];
    const std::uint8_t* data = type + 4;
    const uLong crc = crc32(0, type, static_cast<uInt>(4 + length));
    require(big_u32(data + length) == crc, "a chunk's CRC is that of its type and data");
    types.emplace_back(type, type + 4);
    if (types.back() == "IHDR") {
      require(types.size() == 1 && length == 13, "IHDR comes first and holds 13 bytes");
      require(big_u32(data) == width && big_u32(data + 4) == height, "IHDR holds the picture's size");
      const std::array<std::uint8_t, 5> rest{8, static_cast<std::uint8_t>(alpha ? 6 : 2), 0, 0, 0};
      require(std::equal(rest.begin(), rest.end(), data + 8),
              "IHDR: 8 bits a sample, RGB or RGBA as asked, deflate, filtering by row, no interlace");
    } else if (types.back() == "IDAT") {
      require(types.size() >= 2 && (types[types.size() - 2] == "IHDR" || types[types.size() - 2] == "IDAT"),
              "the IDAT chunks follow IHDR, one after another");
      stream.insert(stream.end(), data, data + length);
    } else {
      require(types.back() == "IEND" && length == 0 && types.size() >= 3 && types[types.size() - 2] == "IDAT",
              "the writer writes IHDR, IDAT and IEND chunks only, IEND empty after the IDAT chunks");
    }
    at += 12 + std::size_t{length};
  }
  require(!types.empty() && types.back() == "IEND", "a PNG file ends with IEND");

  const std::size_t row_bytes = 1 + std::size_t{width} * (alpha ? 4 : 3);
  Bytes image(row_bytes * height + 1);
  z_stream z{};
  require(inflateInit(&z) == Z_OK, "zlib starts inflating");
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = image.data();
  z.avail_out = static_cast<uInt>(image.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = image.size() - z.avail_out;
  const uInt left = z.avail_in;
  inflateEnd(&z);
  require(status == Z_STREAM_END, "the image data is one whole zlib stream");
  require(left == 0, "nothing follows the image data's stream");
  require(produced == image.size() - 1, "the image data holds every row with its filter type byte");
  image.pop_back();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 7> head{};
  std::copy_n(data, std::min(size, head.size()), head.begin());
  const std::uint32_t width = (head[0] | std::uint32_t{head[1]} << 8) & 0x3FF;
  const std::uint32_t height = (head[2] | std::uint32_t{head[3]} << 8) & 0x3FF;
  const std::uint8_t flags = head[4];
  const bool alpha = (flags & flag_alpha) != 0;
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::size_t canvas_bytes = row_bytes * height;
  // Large enough for image data of several chunks, small enough to keep fuzzing fast.
  if (canvas_bytes > (std::size_t{1} << 18)) return 0;
  const std::uint32_t failing_band = (flags & flag_band_fails) != 0 ? std::uint32_t{head[6]} + 1 : 0;

  // The canvas: the pixel bytes over and over, or a generator's bytes seeded by them.
  const tilekit::Bytes pixels = size > head.size() ? tilekit::Bytes(data + head.size(), size - head.size()) : tilekit::Bytes{};
  Bytes canvas(canvas_bytes, 0);
  if ((flags & flag_generated) != 0) {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (const std::uint8_t byte : pixels) state = (state ^ byte) * 0x100000001B3u;
    for (std::uint8_t& byte : canvas) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
  } else if (!pixels.empty()) {
    for (std::size_t i = 0; i < canvas.size(); ++i) canvas[i] = pixels[i % pixels.size()];
  }

  Bytes band(head[5] == 0 ? (row_bytes == 0 ? 0 : row_bytes - 1) : std::size_t{head[5]} * row_bytes);
  const std::filesystem::path path = fuzz::scratch_directory() / "picture.png";
  const std::string path_text = path.string();
  std::uint32_t next_row = 0;
  std::uint32_t bands = 0;
  const auto fill = [&](std::uint32_t first_row, std::uint32_t row_count) {
    require(first_row == next_row, "bands are asked top-down, each after the one before");
    require(row_count >= 1 && std::size_t{row_count} * row_bytes <= band.size() && row_count <= height - first_row,
            "a band asks for rows of the picture that the band holds");
    std::memcpy(band.data(), canvas.data() + std::size_t{first_row} * row_bytes, std::size_t{row_count} * row_bytes);
    // What the band holds past the rows asked is no part of the picture.
    std::fill(band.begin() + static_cast<std::ptrdiff_t>(std::size_t{row_count} * row_bytes), band.end(), 0xA5);
    next_row += row_count;
    if (++bands == failing_band) throw Dropped();
  };
  bool reserved = false;
  std::uint32_t commits = 0;
  tilekit::PictureTurn::Hooks hooks;
  hooks.in_writing_order = [&](const std::function<void()>& step) {
    require(!reserved && next_row == 0, "a picture reserves its space once, before its rows");
    step();
    reserved = true;
  };
  hooks.before_commit = [&] {
    require(reserved && next_row == height, "a picture takes its name after all its rows");
    require(!std::filesystem::exists(path), "a picture has no name before its turn to take it");
    ++commits;
    if ((flags & flag_drop_at_commit) != 0) throw Dropped();
  };
  tilekit::PictureTurn alone;
  tilekit::PictureTurn beside(hooks);
  tilekit::PictureTurn& turn = (flags & flag_side_by_side) != 0 ? beside : alone;

  tilebatch::PngFileWriter writer(1u + (flags >> 5), (std::size_t{head[6]} + 1) * 256);
  writer.set_alpha(alpha);
  std::uint64_t returned = 0;
  bool dropped = false;
  const std::string refusal = fuzz::refusal_of([&] {
    try {
      returned = writer.write(path_text, width, height, band, fill, turn);
    } catch (const Dropped&) {
      dropped = true;
    }
  });

  std::string expected_refusal;
  if (width == 0 || height == 0) {
    expected_refusal = tilekit::format_string("%s: A PNG file cannot hold a picture of %u x %u pixels\n",
                                              path_text.c_str(), width, height);
  } else if (band.size() < row_bytes) {
    expected_refusal = tilekit::format_string("%s: Band buffer of %s is smaller than a row of %s\n", path_text.c_str(),
                                              fuzz::bytes_text(band.size()).c_str(), fuzz::bytes_text(row_bytes).c_str());
  }
  require(refusal == expected_refusal, "refusal '" + refusal + "', expected '" + expected_refusal + "'");
  // The writer asks for bands of as many rows as the band holds.
  const std::size_t band_rows = row_bytes == 0 ? 0 : band.size() / row_bytes;
  const std::size_t band_count = band_rows == 0 ? 0 : (height + band_rows - 1) / band_rows;
  const bool drops_at_commit = (flags & flag_side_by_side) != 0 && (flags & flag_drop_at_commit) != 0;
  const bool drops = expected_refusal.empty() && ((failing_band != 0 && failing_band <= band_count) || drops_at_commit);
  require(dropped == drops, "a picture is dropped exactly when a band or its turn fails");
  const std::vector<std::string> entries = fuzz::scratch_entries();
  if (!expected_refusal.empty() || dropped) {
    require(entries.empty(), "a refused or dropped picture leaves no file");
    return 0;
  }
  require(entries == std::vector<std::string>{"picture.png"}, "a written picture is the one file it names");
  require(next_row == height, "every row of the picture is asked");
  require((flags & flag_side_by_side) == 0 || commits == 1, "the turn's last step runs once");

  const Bytes file = read_whole(path);
  std::filesystem::remove(path);
  require(returned == file.size(), "the writer returns the bytes of the file");
  const Bytes image = decode_png(file, width, height, alpha);
  const std::size_t samples = alpha ? 4 : 3;
  const std::size_t line_bytes = 1 + std::size_t{width} * samples;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* line = image.data() + y * line_bytes;
    require(line[0] == 0, "every row has filter type 0");
    const std::uint8_t* pixel = canvas.data() + y * row_bytes;
    for (std::uint32_t x = 0; x < width; ++x, pixel += 4) {
      const std::uint8_t* sample = line + 1 + x * samples;
      if (sample[0] == pixel[2] && sample[1] == pixel[1] && sample[2] == pixel[0] && (!alpha || sample[3] == pixel[3])) {
        continue;
      }
      require(false, "pixel " + std::to_string(x) + ", " + std::to_string(y) + " is the canvas's red, green, blue" +
                         (alpha ? " and alpha" : ""));
    }
  }
  return 0;
}
