// compare_builds: runs two builds of tilejoin, tilejoin2 and tilebatch over the same random maps and
// reports every way in which they differ.
//
//   compare_builds <old build> <new build> [--cases N] [--seed S] [--jobs N] [--scratch DIR]
//                  [--only K] [--show N|all] [--outcomes] [--names OLD NEW] [--record FILE [--record-all]]
//
// A build folder holds tilejoin/tilejoin, tilejoin2/tilejoin2 and tilebatch/tilebatch. Case k of
// seed S is the same map whatever the other options: a tilejoin map (atlas and layer table) or a
// tilejoin2 map (grid map and two atlases), valid or hostile, with its command line. Each case is
// run by each build three times, each time in a fresh folder of the same relative layout:
//   the program itself      (tilejoin or tilejoin2 with the case's arguments, in the folder)
//   tilebatch -f bmp        (the map under maps/, named by file or by the folder, with or
//   tilebatch -f png        without -m, and a report)
// and the two builds' runs are compared: the exit status, standard output and standard error,
// and every file left in the folder, byte for byte (PNG pictures by their colour type, depth
// and decoded pixels). Times are normalised first (tilebatch's "in 0.01 s" and the report's
// "seconds" and "started"), and the temporary names' process ids. Standard input is /dev/null and standard
// error no terminal, so tilebatch draws no progress bar, and TILEBATCH_PROGRESS_SECONDS is 86400, so
// it writes no progress line into that log; a run is ended by SIGALRM after 60 s and
// may write files of up to 256 MiB (the maps are small: no picture comes near it).
//
// Prints the count of differing runs per program, the kinds of difference, and the first
// differences (--show, 40 by default) with the case's command line; --only K runs case K alone
// and keeps its folders; --outcomes tallies the old build's exit statuses and first messages. Exit status 0 when the builds agree,
// 1 when they differ, 2 on a usage error or when a run cannot be made.
//
// --record FILE writes one JSON line per differing run, in case order, for a closer look (such as
// bench/explain_differences.py): the case, program, command line and arguments, description, the
// program's own arguments for the map, the case's input files, and each side's exit status, standard output and error and every file left, texts in
// full (normalised as compared), files holding a NUL byte (pictures) by a hash of their contents.
// A string's bytes 0x80 and above are written as \u0080 to \u00ff, one character per byte.
// With --record-all every run is written, "differs" telling which differ.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- Random numbers: one stream per case, from the seed and the case number alone ----

class Random {
 public:
  Random(std::uint64_t seed, std::uint64_t index) : state_(seed * 0x9E3779B97F4A7C15ULL ^ (index + 1) * 0xD1B54A32D192ED03ULL) {
    next();
    next();
  }
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number from lo to hi, both included.
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) {
    return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
  }
  // True with the given chance in percent.
  bool chance(std::uint32_t percent) { return next() % 100 < percent; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[next() % items.size()];
  }

 private:
  std::uint64_t state_;
};

// ---- Input files, built from their formats ----

void put_u16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

void set_u16(Bytes& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void set_u32(Bytes& out, std::size_t at, std::uint32_t value) {
  set_u16(out, at, value & 0xFFFF);
  set_u16(out, at + 2, value >> 16);
}

// What a case's atlas looks like, for its description.
struct AtlasShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 32;
  std::string damage;  // empty: a sound file
};

// An atlas BMP of random pixels, sometimes broken. `bits` as chosen by the caller; 32-bit ones
// have all fourth bytes zero now and then (tilebatch then writes RGB, not RGBA, PNG pictures).
Bytes atlas_bmp(Random& random, AtlasShape& shape) {
  std::int64_t width = shape.width;
  std::int64_t height = shape.height;
  std::uint32_t info_size = 40;
  std::uint32_t compression = 0;
  const bool top_down = random.chance(20);
  const std::uint32_t damage = random.range(0, 99);
  if (damage < 2) {
    info_size = random.pick(std::vector<std::uint32_t>{12, 39});
    shape.damage = "header of " + std::to_string(info_size) + " bytes";
  } else if (damage < 4) {
    width = -width;
    shape.damage = "negative width";
  } else if (damage < 6) {
    compression = random.pick(std::vector<std::uint32_t>{1, 2, 3, 6});
    shape.damage = "compression " + std::to_string(compression);
  }
  const std::uint64_t stride = ((shape.width * std::uint64_t{shape.bits} + 31) / 32) * 4;
  const bool alpha = shape.bits != 32 || !random.chance(30);
  Bytes rows(stride * shape.height);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = (!alpha && i % 4 == 3) ? 0 : random.byte();
  }
  Bytes out;
  out.push_back('B');
  out.push_back('M');
  put_u32(out, static_cast<std::uint32_t>(14 + info_size + rows.size()));
  put_u32(out, 0);
  put_u32(out, 14 + std::max<std::uint32_t>(info_size, 40));
  put_u32(out, info_size);
  put_u32(out, static_cast<std::uint32_t>(width));
  put_u32(out, static_cast<std::uint32_t>(top_down ? -height : height));
  put_u16(out, 1);
  put_u16(out, shape.bits);
  put_u32(out, compression);
  put_u32(out, static_cast<std::uint32_t>(rows.size()));
  for (int i = 0; i < 4; ++i) put_u32(out, 0);
  out.insert(out.end(), rows.begin(), rows.end());
  if (damage >= 6 && damage < 8) {
    // Sizes far beyond the bytes the file holds.
    const std::uint32_t huge = random.pick(std::vector<std::uint32_t>{100000, 0x7FFFFFFF, 0x80000000U});
    set_u32(out, 18, huge);
    shape.damage = "width field " + std::to_string(huge);
  } else if (damage >= 8 && damage < 10) {
    set_u32(out, 10, static_cast<std::uint32_t>(out.size() + random.range(0, 8)));
    shape.damage = "pixel data offset past the end";
  } else if (damage >= 10 && damage < 17) {
    out.resize(random.range(0, static_cast<std::uint32_t>(out.size() - 1)));
    shape.damage = "cut to " + std::to_string(out.size()) + " bytes";
  }
  return out;
}

// A depth: mostly 32, then the other depths the programs take, and some they cannot use.
std::uint16_t atlas_bits(Random& random) {
  const std::uint32_t r = random.range(0, 99);
  if (r < 55) return 32;
  if (r < 70) return 24;
  if (r < 80) return 16;
  if (r < 88) return 8;
  return random.pick(std::vector<std::uint16_t>{0, 1, 4, 12, 48, 64});
}

// One layer as the maps store it; cells two bytes each.
struct Layer {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  Bytes cells;
};

// A layer of random position and size over an atlas of columns x rows tiles: cells inside the
// atlas, empty ones, and now and then a tile outside it or a position past the limits.
Layer random_layer(Random& random, std::uint32_t columns, std::uint32_t rows, std::string& notes) {
  Layer layer;
  layer.x = random.range(0, 2);
  layer.y = random.range(0, 2);
  layer.width = random.chance(8) ? 0 : random.range(1, 4);
  layer.height = random.chance(8) ? 0 : random.range(1, 4);
  // Far out: past the cell limit, or a canvas of 4 GiB or more (both ways far, so that no
  // accepted map is large).
  if (random.chance(2)) {
    layer.x = random.pick(std::vector<std::uint32_t>{65535, 65534, 65533});
    layer.width = std::max(layer.width, 65536 - layer.x);
    if (random.chance(50)) {
      layer.y = layer.x;
      layer.height = std::max(layer.height, 65536 - layer.y);
    }
    notes += " layer at x " + std::to_string(layer.x) + ";";
  } else if (random.chance(2)) {
    layer.x = layer.y = random.pick(std::vector<std::uint32_t>{6000, 9000});
    notes += " layer at " + std::to_string(layer.x) + ", " + std::to_string(layer.y) + ";";
  }
  const bool outside = random.chance(4);
  const std::size_t count = std::size_t{layer.width} * layer.height;
  for (std::size_t n = 0; n < count; ++n) {
    if (random.chance(20)) {
      layer.cells.insert(layer.cells.end(), {0xFF, 0xFF});
    } else {
      layer.cells.push_back(static_cast<std::uint8_t>(random.range(0, columns - 1)));
      layer.cells.push_back(static_cast<std::uint8_t>(random.range(0, rows - 1)));
    }
  }
  if (outside && count > 0) {
    const std::size_t n = random.range(0, static_cast<std::uint32_t>(count - 1));
    if (random.chance(50)) {
      layer.cells[2 * n] = static_cast<std::uint8_t>(random.chance(50) ? columns : 0xFF);
    } else {
      layer.cells[2 * n + 1] = static_cast<std::uint8_t>(random.chance(50) ? rows : 0xFF);
    }
    notes += " tile outside;";
  }
  return layer;
}

// A layer table: header, records, then the cells; sometimes cut or with an offset past the end.
Bytes layer_table(Random& random, const std::vector<Layer>& layers, std::string& notes) {
  Bytes out;
  put_u16(out, static_cast<std::uint32_t>(layers.size()));
  for (int i = 0; i < 14; ++i) out.push_back(random.byte());
  std::size_t offset = 16 + 16 * layers.size();
  for (const Layer& layer : layers) {
    for (int i = 0; i < 4; ++i) out.push_back(random.byte());
    put_u32(out, static_cast<std::uint32_t>(offset));
    put_u16(out, layer.x);
    put_u16(out, layer.y);
    put_u16(out, layer.width);
    put_u16(out, layer.height);
    offset += layer.cells.size();
  }
  for (const Layer& layer : layers) out.insert(out.end(), layer.cells.begin(), layer.cells.end());
  const std::uint32_t damage = random.range(0, 99);
  if (damage < 6 && !out.empty()) {
    out.resize(random.range(0, static_cast<std::uint32_t>(out.size() - 1)));
    notes += " table cut to " + std::to_string(out.size()) + " bytes;";
  } else if (damage < 8 && !layers.empty()) {
    out[20] = 0xF0;
    out[21] = 0xFF;
    notes += " cells offset past the end;";
  } else if (damage < 10) {
    // Cut within the records the count claims: records read from the cells could make a
    // canvas of gigabytes.
    const std::size_t claimed = layers.size() + random.range(1, 3);
    set_u16(out, 0, static_cast<std::uint32_t>(claimed));
    out.resize(std::min(out.size(), 16 + 16 * claimed - random.range(1, 16)));
    notes += " layer count above the records;";
  }
  return out;
}

// A grid map of layers[0] as the base grid and the others as patches; sometimes broken.
Bytes grid_map(Random& random, const std::vector<Layer>& layers, std::string& notes) {
  Bytes out;
  put_u16(out, layers[0].width);
  put_u16(out, layers[0].height);
  out.insert(out.end(), layers[0].cells.begin(), layers[0].cells.end());
  put_u16(out, static_cast<std::uint32_t>(layers.size() - 1));
  const std::size_t table = out.size();
  out.resize(out.size() + 2 * (layers.size() - 1));
  for (std::size_t k = 1; k < layers.size(); ++k) {
    out.resize((out.size() + 3) & ~std::size_t{3}, 0xAA);
    set_u16(out, table + 2 * (k - 1), static_cast<std::uint32_t>(out.size() / 4));
    put_u16(out, layers[k].x);
    put_u16(out, layers[k].y);
    put_u16(out, layers[k].width);
    put_u16(out, layers[k].height);
    out.insert(out.end(), layers[k].cells.begin(), layers[k].cells.end());
  }
  const std::uint32_t damage = random.range(0, 99);
  if (damage < 6) {
    out.resize(random.range(0, static_cast<std::uint32_t>(out.size() - 1)));
    notes += " grid map cut to " + std::to_string(out.size()) + " bytes;";
  } else if (damage < 8 && layers.size() > 1) {
    set_u16(out, table, 0xFFF0);
    notes += " patch offset past the end;";
  } else if (damage < 10) {
    // Cut within the offsets the count claims, as in layer_table.
    const std::size_t claimed = layers.size() - 1 + random.range(1, 40);
    set_u16(out, table - 2, static_cast<std::uint32_t>(claimed));
    out.resize(std::min(out.size(), table + random.range(0, static_cast<std::uint32_t>(2 * claimed - 1))));
    notes += " patch count above the offsets;";
  }
  return out;
}

// ---- Cases ----

struct File {
  std::string name;
  Bytes bytes;
};

struct Case {
  bool two = false;                   // tilejoin2 rather than tilejoin
  std::vector<File> files;            // the program's folder; for tilebatch they go under maps/
  std::vector<std::string> args;      // the program's arguments
  std::vector<std::string> batch;     // tilebatch's arguments but -f
  std::string notes;                  // what is hostile about it
};

std::string layer_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " layer" : " layers"); }

std::string five_digits(std::int64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%05lld", static_cast<long long>(n));
  return text;
}

// Merge items: layer indices of the map, ones past it, and the texts the programs read like atol.
std::vector<std::string> merge_items(Random& random, std::size_t layers) {
  std::vector<std::string> items;
  const std::uint32_t count = random.range(1, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t r = random.range(0, 99);
    if (r < 70 && layers > 0) {
      items.push_back(std::to_string(random.range(0, static_cast<std::uint32_t>(layers - 1))));
    } else if (r < 90) {
      items.push_back(std::to_string(layers + random.range(0, 5)));
    } else {
      items.push_back(random.pick(std::vector<std::string>{"abc", "-1", "5x", "4294967296", "007", "65536", ""}));
    }
  }
  return items;
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

// tilebatch's arguments for a case whose map is maps/<map>.
std::vector<std::string> batch_arguments(Random& random, bool two, const std::string& map,
                                         const std::vector<std::string>& merge) {
  std::vector<std::string> batch{two ? "tilejoin2" : "tilejoin", "-j", std::to_string(random.range(1, 3)),
                                 "--report", "report.json"};
  if (!merge.empty()) {
    // Mostly the decimal items only: the others are a usage error of tilebatch.
    std::vector<std::string> items;
    for (const std::string& item : merge) {
      if (random.chance(15) || (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos)) items.push_back(item);
    }
    if (!items.empty()) {
      batch.push_back("-m");
      batch.push_back(join(items, ","));
    }
  }
  batch.push_back(random.chance(40) ? "maps" : "maps/" + map);
  return batch;
}

Case tilejoin_case(Random& random) {
  Case c;
  const std::uint32_t columns = random.range(1, 4);
  const std::uint32_t rows = random.range(1, 3);
  AtlasShape shape{32 * columns, 32 * rows, atlas_bits(random), {}};
  const Bytes atlas = atlas_bmp(random, shape);
  std::vector<Layer> layers(random.range(0, 5));
  for (Layer& layer : layers) layer = random_layer(random, columns, rows, c.notes);
  const Bytes table = layer_table(random, layers, c.notes);

  // The atlas is named by number (the table by the "auto" rule), or by no number at all.
  std::int64_t number = random.range(1, 99998);
  std::string atlas_name = five_digits(number) + ".bmp";
  if (random.chance(5)) {
    atlas_name = random.pick(std::vector<std::string>{"title.bmp", "123456.bmp", "0.bmp", "00041.BMP"});
    number = std::atoll(atlas_name.c_str());
  }
  std::string table_name = five_digits(number + 1);
  const bool automatic = random.chance(50);
  if (!automatic && random.chance(10)) table_name = "layers.map";
  if (!random.chance(4)) c.files.push_back({atlas_name, atlas});
  if (!random.chance(4)) c.files.push_back({table_name, table});
  if (c.files.size() < 2) c.notes += " a file missing;";

  const std::vector<std::string> merge = random.chance(45) ? std::vector<std::string>{} : merge_items(random, layers.size());
  c.args = {atlas_name, automatic ? "auto" : table_name};
  c.args.insert(c.args.end(), merge.begin(), merge.end());
  c.batch = batch_arguments(random, false, atlas_name, merge);
  c.notes = layer_count(layers.size()) + " over " + std::to_string(columns) + " x " +
            std::to_string(rows) + " tiles, " + std::to_string(shape.bits) + "-bit" +
            (shape.damage.empty() ? "" : ", atlas " + shape.damage) + ";" + c.notes;
  return c;
}

Case tilejoin2_case(Random& random) {
  Case c;
  c.two = true;
  const std::uint32_t columns = random.range(1, 4);
  const std::uint32_t rows_first = random.range(1, 3);
  const std::uint32_t rows_second = random.range(1, 2);
  AtlasShape first{16 * columns, 16 * rows_first, atlas_bits(random), {}};
  AtlasShape second{16 * columns, 16 * rows_second, first.bits, {}};
  if (random.chance(4)) {
    second.width += 16;
    c.notes += " widths differ;";
  } else if (random.chance(4)) {
    second.bits = second.bits == 32 ? 24 : 32;
    c.notes += " depths differ;";
  }
  const Bytes first_bmp = atlas_bmp(random, first);
  const Bytes second_bmp = atlas_bmp(random, second);
  std::vector<Layer> layers(random.range(1, 4));
  for (Layer& layer : layers) layer = random_layer(random, columns, rows_first + rows_second, c.notes);
  const Bytes map = grid_map(random, layers, c.notes);

  std::int64_t number = random.chance(3) ? random.range(0, 2) : random.range(3, 99999);
  std::string map_name = five_digits(number) + random.pick(std::vector<std::string>{".dat", ".dat", ".map", ""});
  if (random.chance(3)) {
    map_name = "grid.dat";
    number = 0;
  }
  const bool first_auto = random.chance(50);
  const bool second_auto = random.chance(first_auto ? 80 : 20);
  const std::string first_name = five_digits(number - 2) + ".bmp";
  const std::string second_name = five_digits(number - 1) + ".bmp";
  if (!random.chance(3)) c.files.push_back({first_name, first_bmp});
  if (!random.chance(3)) c.files.push_back({second_name, second_bmp});
  if (!random.chance(3)) c.files.push_back({map_name, map});
  if (c.files.size() < 3) c.notes += " a file missing;";

  const std::vector<std::string> merge = random.chance(45) ? std::vector<std::string>{} : merge_items(random, layers.size());
  c.args = {first_auto ? "auto" : first_name, second_auto ? "auto" : second_name, map_name};
  const std::uint32_t cleanup = random.range(0, 99);
  if (cleanup < 30) {
    c.args.push_back("-cleanup");
  } else if (cleanup < 33) {
    c.args.push_back(random.pick(std::vector<std::string>{"-Cleanup", "--cleanup"}));
  }
  c.args.insert(c.args.end(), merge.begin(), merge.end());
  if (cleanup >= 33 && cleanup < 35 && !merge.empty()) c.args.push_back("-cleanup");
  c.batch = batch_arguments(random, true, map_name, merge);
  c.notes = layer_count(layers.size()) + " over " + std::to_string(columns) + " x " +
            std::to_string(rows_first) + "+" + std::to_string(rows_second) + " tiles, " +
            std::to_string(first.bits) + "-bit" + (first.damage.empty() ? "" : ", first atlas " + first.damage) +
            (second.damage.empty() ? "" : ", second atlas " + second.damage) + ";" + c.notes;
  return c;
}

Case make_case(std::uint64_t seed, std::uint64_t index) {
  Random random(seed, index);
  return random.chance(50) ? tilejoin2_case(random) : tilejoin_case(random);
}

// ---- Running one program in a fresh folder ----

enum Program { kTilejoin, kTilejoin2, kBatchBmp, kBatchPng, kPrograms };
const char* const kProgramNames[kPrograms] = {"tilejoin", "tilejoin2", "tilebatch-bmp", "tilebatch-png"};

struct Run {
  std::string command;  // as a shell would take it, for the listing
  std::string status;   // "exit 0", "signal 9"
  std::string out, err;
  std::map<std::string, std::string> files;  // relative path -> what is compared
};

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) throw std::runtime_error("cannot write " + path.string());
}

// Times and process ids, which differ from run to run.
std::string normalise(const std::string& text) {
  static const std::regex seconds(R"( in [0-9]+\.[0-9]+ s)");
  static const std::regex report_seconds(R"("seconds":[-+0-9.eE]+)");
  static const std::regex report_started(R"("started":"[^"]*")");
  static const std::regex temporary(R"(\.tilejoin-[0-9]+-[0-9a-f]{8}\.tmp)");
  std::string out = std::regex_replace(text, seconds, " in <time> s");
  out = std::regex_replace(out, report_seconds, "\"seconds\":<time>");
  out = std::regex_replace(out, report_started, "\"started\":\"<time>\"");
  return std::regex_replace(out, temporary, ".tilejoin-<pid>-<hex>.tmp");
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A PNG file as compared: its header fields, then its pixel rows unfiltered. Empty when the file
// is no PNG that decodes (it is then compared byte for byte).
std::string decode_png(const Bytes& file) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return {};
  std::uint32_t width = 0, height = 0, depth = 0, colour = 0, interlace = 0;
  Bytes idat, palette;
  bool header = false, end = false;
  for (std::size_t at = 8; at + 12 <= file.size() && !end;) {
    const std::uint64_t length = be32(file, at);
    if (at + 12 + length > file.size()) return {};
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4), file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const std::size_t data = at + 8;
    if (type == "IHDR" && length == 13) {
      width = be32(file, data);
      height = be32(file, data + 4);
      depth = file[data + 8];
      colour = file[data + 9];
      interlace = file[data + 12];
      header = true;
    } else if (type == "IDAT") {
      idat.insert(idat.end(), file.begin() + static_cast<std::ptrdiff_t>(data), file.begin() + static_cast<std::ptrdiff_t>(data + length));
    } else if (type == "PLTE") {
      palette.assign(file.begin() + static_cast<std::ptrdiff_t>(data), file.begin() + static_cast<std::ptrdiff_t>(data + length));
    } else if (type == "IEND") {
      end = true;
    }
    at = data + length + 4;
  }
  const std::uint32_t channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
  if (!header || !end || channels == 0 || interlace != 0 || depth == 0 || depth > 16) return {};
  const std::uint64_t bits = std::uint64_t{width} * channels * depth;
  const std::uint64_t row = (bits + 7) / 8;
  const std::uint64_t pixel = std::max<std::uint64_t>(1, channels * depth / 8);
  const std::uint64_t raw_size = (row + 1) * height;
  if (raw_size > (std::uint64_t{1} << 31)) return {};
  Bytes raw(raw_size + 1);
  uLongf raw_length = static_cast<uLongf>(raw.size());
  if (::uncompress(raw.data(), &raw_length, idat.data(), static_cast<uLong>(idat.size())) != Z_OK || raw_length != raw_size) return {};
  std::string out = "PNG " + std::to_string(width) + " x " + std::to_string(height) + ", colour type " +
                    std::to_string(colour) + ", bit depth " + std::to_string(depth) + "\n";
  if (colour == 3) out += "palette " + std::string(palette.begin(), palette.end()) + "\n";
  Bytes previous(row, 0), current(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* line = raw.data() + y * (row + 1);
    const std::uint8_t filter = line[0];
    for (std::uint64_t i = 0; i < row; ++i) {
      const int a = i >= pixel ? current[i - pixel] : 0;
      const int b = previous[i];
      const int c = i >= pixel ? previous[i - pixel] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return {};
      }
      current[i] = static_cast<std::uint8_t>(line[1 + i] + predictor);
    }
    out.append(current.begin(), current.end());
    previous.swap(current);
  }
  return out;
}

// Every entry below `folder`: its kind and permission bits, then its contents (a PNG decoded).
std::map<std::string, std::string> list_folder(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    const std::string name = normalise(fs::relative(it->path(), folder).generic_string());
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()) & 07777U);
    std::string entry;
    if (fs::is_directory(status)) {
      entry = std::string("folder, mode ") + mode;
    } else if (fs::is_symlink(status)) {
      entry = std::string("link to ") + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      const Bytes bytes = read_bytes(it->path());
      std::string decoded = name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 ? decode_png(bytes) : "";
      if (decoded.empty()) decoded.assign(bytes.begin(), bytes.end());
      if (name == "report.json") decoded = normalise(decoded);
      entry = std::string("file, mode ") + mode + "\n" + decoded;
    } else {
      entry = "special file";
    }
    files[name] = std::move(entry);
  }
  return files;
}

std::string quote(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-_./,=") == std::string::npos) return word;
  return "'" + word + "'";
}

// Runs `exe` (shown as argv[0] `name`) with `args` in `folder`, which holds `files`; its output
// goes to files beside the folder.
Run run_in(const std::string& exe, const char* name, const std::vector<std::string>& args, const fs::path& folder,
           const std::vector<File>& files, const std::string& prefix) {
  fs::create_directories(folder);
  for (const File& file : files) {
    fs::create_directories((folder / (prefix + file.name)).parent_path());
    write_bytes(folder / (prefix + file.name), file.bytes);
  }
  Run run;
  run.command = name;
  for (const std::string& arg : args) run.command += " " + quote(arg);
  const std::string out_path = folder.string() + ".out", err_path = folder.string() + ".err";
  const std::string dir = folder.string();
  std::vector<char*> argv{const_cast<char*>(name)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A run that hangs is ended by SIGALRM.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(in);
    ::close(out);
    ::close(err);
    // No picture of these maps comes near 256 MiB: a limit, should one be made by mistake.
    const rlimit size{std::uint64_t{256} << 20, std::uint64_t{256} << 20};
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::alarm(60);
    ::execve(exe.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  run.status = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
  const Bytes out = read_bytes(out_path), err = read_bytes(err_path);
  run.out = normalise(std::string(out.begin(), out.end()));
  run.err = normalise(std::string(err.begin(), err.end()));
  run.files = list_folder(folder);
  return run;
}

// ---- The record of differing runs ----

// A JSON string of `text`, one character per byte (bytes 0x80 and above as \u0080 to \u00ff).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// A file's entry as recorded: text in full, contents with a NUL byte (a picture) by its kind
// line and a 64-bit FNV-1a hash of the rest.
std::string recorded_entry(const std::string& entry) {
  if (entry.find('\0') == std::string::npos) return json_string(entry);
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : entry) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return json_string(entry.substr(0, entry.find('\n')) + "\nbinary, " + std::to_string(entry.size()) + " bytes, hash " + hex);
}


std::string recorded_run(const Run& run) {
  std::string out = "{\"status\":" + json_string(run.status) + ",\"stdout\":" + json_string(run.out) +
                    ",\"stderr\":" + json_string(run.err) + ",\"files\":{";
  bool first = true;
  for (const auto& [name, entry] : run.files) {
    out += (first ? "" : ",") + json_string(name) + ":" + recorded_entry(entry);
    first = false;
  }
  return out + "}}";
}

// ---- Differences ----

struct Difference {
  std::uint64_t index;
  Program program;
  std::string command;
  std::string notes;
  std::string what;
  std::string old_value, new_value;
  std::string kind;  // the difference without its numbers, to group like ones
};

// Text shown in one line: control bytes and others outside printable ASCII escaped, cut to
// `limit` characters from `from`.
std::string shown(const std::string& text, std::size_t from = 0, std::size_t limit = 240) {
  std::string out = from > 0 ? "..." : "";
  std::size_t i = from;
  for (; i < text.size() && out.size() < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::size_t first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Where a text is shown from, around its first difference from another at `at`: the start of
// that line, or in a long line (a report's) 80 characters before the difference.
std::size_t excerpt_start(const std::string& text, std::size_t at) {
  const std::size_t line = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  return at - start > 160 ? at - 80 : start;
}

// Bytes as hexadecimal pairs, `count` of them from `from`.
std::string hex_dump(const std::string& bytes, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < bytes.size() && i < from + count; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    out += (i == from ? "" : " ") + std::string(hex);
  }
  return out;
}

// The two values shown from shortly before their first difference: text from the start of the
// line where they part, binary contents (a NUL byte in either) in hexadecimal from 8 bytes
// before the first difference, with the sizes.
void show_pair(const std::string& a, const std::string& b, std::string& old_value, std::string& new_value) {
  const std::size_t at = first_difference(a, b);
  const std::size_t header = a.find("\nPNG ");
  if (header != std::string::npos && header == b.find("\nPNG ") && at > a.find('\n', header + 1)) {
    // Two decoded PNG pictures of the same header: where their pixels part.
    const std::size_t pixels = a.find('\n', header + 1) + 1;
    const std::size_t from = at > pixels + 8 ? at - 8 : pixels;
    const std::string line = a.substr(header + 1, pixels - header - 2);
    old_value = line + "; pixels differ from byte " + std::to_string(at - pixels) + " of the rows: " + hex_dump(a, from, 32);
    new_value = line + "; pixels differ from byte " + std::to_string(at - pixels) + " of the rows: " + hex_dump(b, from, 32);
    return;
  }
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) {
    const std::size_t from = at > 8 ? at - 8 : 0;
    old_value = std::to_string(a.size()) + " bytes, from byte " + std::to_string(from) + ": " + hex_dump(a, from, 32);
    new_value = std::to_string(b.size()) + " bytes, from byte " + std::to_string(from) + ": " + hex_dump(b, from, 32);
    return;
  }
  const std::size_t from = excerpt_start(a, at);
  old_value = "\"" + shown(a, from) + "\"";
  new_value = "\"" + shown(b, from) + "\"";
}

// A text's shape, to group differences of the same kind: each run of digits as one '#', and what
// single quotes hold (the parser's quotes of the arguments) as '*'.
std::string shape(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (const char c : text) {
    if (c == '\'') {
      quoted = !quoted;
      out += quoted ? "'*'" : "";
    } else if (quoted) {
    } else if (c >= '0' && c <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += c;
    }
  }
  return out;
}

// The first line in which two texts differ (`at` their first difference), from each; of a
// long line (a report's) the part around the difference.
std::string differing_line(const std::string& text, std::size_t at) {
  const std::size_t start = excerpt_start(text, at);
  const std::size_t end = text.find('\n', start);
  const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return line.size() > 160 ? line.substr(0, 160) + "..." : line;
}

void compare_runs(const Run& a, const Run& b, std::uint64_t index, Program program, const std::string& notes,
                  std::vector<Difference>& out) {
  auto add = [&](const std::string& what, const std::string& old_value, const std::string& new_value, const std::string& kind) {
    out.push_back({index, program, a.command, notes, what, old_value, new_value, std::string(kProgramNames[program]) + ": " + kind});
  };
  if (a.status != b.status) add("exit status", a.status, b.status, "exit status " + a.status + " -> " + b.status);
  for (const auto& [label, x, y] : {std::tuple{"stdout", &a.out, &b.out}, std::tuple{"stderr", &a.err, &b.err}}) {
    if (*x == *y) continue;
    std::string old_value, new_value;
    show_pair(*x, *y, old_value, new_value);
    const std::size_t at = first_difference(*x, *y);
    add(label, old_value, new_value,
        std::string(label) + " \"" + shape(differing_line(*x, at)) + "\" -> \"" + shape(differing_line(*y, at)) + "\"");
  }
  for (auto ia = a.files.begin(), ib = b.files.begin(); ia != a.files.end() || ib != b.files.end();) {
    if (ib == b.files.end() || (ia != a.files.end() && ia->first < ib->first)) {
      add("file " + ia->first, "present", "missing", "file " + shape(ia->first) + " only in the old run");
      ++ia;
    } else if (ia == a.files.end() || ib->first < ia->first) {
      add("file " + ib->first, "missing", "present", "file " + shape(ib->first) + " only in the new run");
      ++ib;
    } else {
      if (ia->second != ib->second) {
        std::string old_value, new_value;
        show_pair(ia->second, ib->second, old_value, new_value);
        std::string kind = "file " + shape(ia->first) + " contents";
        const std::size_t at = first_difference(ia->second, ib->second);
        if (ia->second.find('\0') == std::string::npos && ib->second.find('\0') == std::string::npos) {
          // Text (a report): 12 characters before the first difference and 30 from it.
          const std::size_t from = at > 12 ? at - 12 : 0;
          kind += " \"" + shape(ia->second.substr(from, at + 30 - from)) + "\" -> \"" +
                  shape(ib->second.substr(from, at + 30 - from)) + "\"";
        }
        add("file " + ia->first, old_value, new_value, kind);
      }
      ++ia;
      ++ib;
    }
  }
}

// ---- The whole comparison ----

struct Options {
  std::string old_build, new_build;
  std::uint64_t cases = 8000;
  std::uint64_t seed = 1;
  unsigned jobs = 0;
  fs::path scratch = "compare-scratch";
  long long only = -1;
  std::size_t show = 40;
  bool outcomes = false;
  std::string old_name = "OLD", new_name = "NEW";
  std::string record;  // --record: where the differing runs are written
  bool record_all = false;  // --record-all: every run, not only the differing ones
};

struct Builds {
  std::string tilejoin[2], tilejoin2[2], tilebatch[2];
};

// Runs case `index` with both builds and adds its differences; counts its runs per program.
// Outcomes: the old build's exit status and first line of standard error, its digits as '#'.
using Tally = std::map<std::string, std::uint64_t>;

// A record line of a differing run (see --record).
std::string record_line(std::uint64_t index, Program program, const Case& c, const std::vector<std::string>& args,
                        const std::string& prefix, const Run (&both)[2], bool differs) {
  std::string inputs, arguments;
  for (const File& file : c.files) inputs += (inputs.empty() ? "" : ",") + json_string(prefix + file.name);
  for (const std::string& arg : args) arguments += (arguments.empty() ? "" : ",") + json_string(arg);
  std::string program_arguments;
  for (const std::string& arg : c.args) program_arguments += (program_arguments.empty() ? "" : ",") + json_string(arg);
  return "{\"case\":" + std::to_string(index) + ",\"program\":" + json_string(kProgramNames[program]) +
         ",\"differs\":" + (differs ? "true" : "false") +
         ",\"command\":" + json_string(both[0].command) + ",\"notes\":" + json_string(c.notes) +
         ",\"two\":" + (c.two ? "true" : "false") + ",\"program_arguments\":[" + program_arguments +
         "],\"arguments\":[" + arguments + "],\"inputs\":[" + inputs + "],\"old\":" + recorded_run(both[0]) +
         ",\"new\":" + recorded_run(both[1]) + "}\n";
}

void run_case(const Options& options, const Builds& builds, std::uint64_t index, std::vector<Difference>& differences,
              std::uint64_t (&runs)[kPrograms], std::uint64_t (&differing)[kPrograms], Tally& outcomes,
              std::vector<std::pair<std::uint64_t, std::string>>& records) {
  const Case c = make_case(options.seed, index);
  const fs::path base = options.scratch / ("case-" + std::to_string(index));
  fs::remove_all(base);
  struct Variant {
    Program program;
    std::vector<std::string> args;
    std::string prefix;
  };
  std::vector<std::string> bmp = c.batch, png = c.batch;
  bmp.insert(bmp.begin() + 1, {"-f", "bmp"});
  png.insert(png.begin() + 1, {"-f", "png"});
  const Variant variants[] = {{c.two ? kTilejoin2 : kTilejoin, c.args, ""}, {kBatchBmp, bmp, "maps/"}, {kBatchPng, png, "maps/"}};
  for (const Variant& variant : variants) {
    Run both[2];
    for (int side = 0; side < 2; ++side) {
      const bool batch = variant.program == kBatchBmp || variant.program == kBatchPng;
      const std::string& exe = batch ? builds.tilebatch[side] : c.two ? builds.tilejoin2[side] : builds.tilejoin[side];
      const char* name = batch ? "tilebatch" : c.two ? "tilejoin2" : "tilejoin";
      both[side] = run_in(exe, name, variant.args,
                          base / (side == 0 ? "old" : "new") / kProgramNames[variant.program], c.files, variant.prefix);
    }
    const std::size_t before = differences.size();
    compare_runs(both[0], both[1], index, variant.program, c.notes, differences);
    const std::string& err = both[0].err;
    const std::size_t line = err.find('\n');
    ++outcomes[std::string(kProgramNames[variant.program]) + ": " + both[0].status +
               (err.empty() ? "" : ", \"" + shape(err.substr(0, line)) + "\"")];
    ++runs[variant.program];
    const bool differs = differences.size() != before;
    if (differs) ++differing[variant.program];
    if (!options.record.empty() && (differs || options.record_all)) {
      records.emplace_back(index, record_line(index, variant.program, c, variant.args, variant.prefix, both, differs));
    }
  }
  if (options.only < 0) fs::remove_all(base);
}

int usage() {
  std::fputs("usage: compare_builds <old build> <new build> [--cases N] [--seed S] [--jobs N] [--scratch DIR]\n"
             "                      [--only K] [--show N|all] [--outcomes] [--names OLD NEW] [--record FILE [--record-all]]\n", stderr);
  return 2;
}

bool parse(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--cases") {
      options.cases = std::stoull(value());
    } else if (arg == "--seed") {
      options.seed = std::stoull(value());
    } else if (arg == "--jobs") {
      options.jobs = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--scratch") {
      options.scratch = value();
    } else if (arg == "--only") {
      options.only = std::stoll(value());
    } else if (arg == "--show") {
      const std::string n = value();
      options.show = n == "all" ? SIZE_MAX : std::stoull(n);
    } else if (arg == "--record") {
      options.record = value();
    } else if (arg == "--record-all") {
      options.record_all = true;
    } else if (arg == "--outcomes") {
      options.outcomes = true;
    } else if (arg == "--names") {
      options.old_name = value();
      options.new_name = value();
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return false;
  options.old_build = positional[0];
  options.new_build = positional[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parse(argc, argv, options)) return usage();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "compare_builds: %s\n", error.what());
    return usage();
  }
  Builds builds;
  for (int side = 0; side < 2; ++side) {
    const fs::path dir = fs::absolute(side == 0 ? options.old_build : options.new_build);
    builds.tilejoin[side] = (dir / "tilejoin" / "tilejoin").string();
    builds.tilejoin2[side] = (dir / "tilejoin2" / "tilejoin2").string();
    builds.tilebatch[side] = (dir / "tilebatch" / "tilebatch").string();
    for (const std::string* exe : {&builds.tilejoin[side], &builds.tilejoin2[side], &builds.tilebatch[side]}) {
      if (::access(exe->c_str(), X_OK) != 0) {
        std::fprintf(stderr, "compare_builds: no program %s\n", exe->c_str());
        return 2;
      }
    }
  }
  options.scratch = fs::absolute(options.scratch);
  std::error_code error;
  fs::create_directories(options.scratch, error);
  std::signal(SIGPIPE, SIG_IGN);
  // tilebatch writes a progress line into a log every 30 s: a run slowed down by the machine's
  // load could write one in one build and not in the other. A day between lines is more than a
  // run may take (60 s); builds that know no such setting ignore it.
  ::setenv("TILEBATCH_PROGRESS_SECONDS", "86400", 1);

  const std::uint64_t first = options.only >= 0 ? static_cast<std::uint64_t>(options.only) : 0;
  const std::uint64_t count = options.only >= 0 ? 1 : options.cases;
  const unsigned jobs = std::max(1U, std::min<unsigned>(options.jobs == 0 ? std::thread::hardware_concurrency() : options.jobs,
                                                         static_cast<unsigned>(std::min<std::uint64_t>(count, 1024))));
  std::atomic<std::uint64_t> next{0};
  std::mutex lock;
  std::vector<Difference> differences;
  std::vector<std::pair<std::uint64_t, std::string>> records;
  std::uint64_t runs[kPrograms] = {}, differing[kPrograms] = {};
  Tally outcomes;
  std::string failure;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      std::vector<Difference> mine;
      std::vector<std::pair<std::uint64_t, std::string>> my_records;
      Tally my_outcomes;
      std::uint64_t my_runs[kPrograms] = {}, my_differing[kPrograms] = {};
      try {
        for (std::uint64_t k; (k = next++) < count;) run_case(options, builds, first + k, mine, my_runs, my_differing, my_outcomes, my_records);
      } catch (const std::exception& e) {
        const std::lock_guard<std::mutex> guard(lock);
        failure = e.what();
        next = count;
      }
      const std::lock_guard<std::mutex> guard(lock);
      differences.insert(differences.end(), mine.begin(), mine.end());
      records.insert(records.end(), my_records.begin(), my_records.end());
      for (const auto& [outcome, n] : my_outcomes) outcomes[outcome] += n;
      for (int p = 0; p < kPrograms; ++p) {
        runs[p] += my_runs[p];
        differing[p] += my_differing[p];
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "compare_builds: %s\n", failure.c_str());
    return 2;
  }
  if (!options.record.empty()) {
    // In case order; a case's runs stay in program order (one worker ran them in turn).
    std::stable_sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::ofstream out(options.record, std::ios::binary | std::ios::trunc);
    for (const auto& record : records) out << record.second;
    out.close();
    if (!out) {
      std::fprintf(stderr, "compare_builds: could not write %s\n", options.record.c_str());
      return 2;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::stable_sort(differences.begin(), differences.end(), [](const Difference& x, const Difference& y) {
    return x.index != y.index ? x.index < y.index : x.program < y.program;
  });

  std::printf("compare_builds: %llu cases from seed %llu, %u at once, in %.1f s\n  old %s\n  new %s\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(options.seed), jobs, seconds,
              options.old_build.c_str(), options.new_build.c_str());
  std::printf("\n%-14s %8s %12s %12s\n", "program", "runs", "differing", "differences");
  std::uint64_t total = 0;
  for (int p = 0; p < kPrograms; ++p) {
    const auto n = static_cast<std::uint64_t>(std::count_if(differences.begin(), differences.end(),
                                                            [p](const Difference& d) { return d.program == p; }));
    total += n;
    std::printf("%-14s %8llu %12llu %12llu\n", kProgramNames[p], static_cast<unsigned long long>(runs[p]),
                static_cast<unsigned long long>(differing[p]), static_cast<unsigned long long>(n));
  }
  if (options.outcomes) {
    std::printf("\nthe old build's outcomes (exit status, first line of standard error; digits as #):\n");
    for (const auto& [outcome, n] : outcomes) {
      std::printf("%8llu  %s\n", static_cast<unsigned long long>(n), shown(outcome, 0, 200).c_str());
    }
  }
  if (total == 0) {
    std::printf("\nno differences\n");
  } else {
    // Like differences together, most frequent first, each with its first case.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kinds;
    for (const Difference& d : differences) {
      auto [it, added] = kinds.try_emplace(d.kind, 0, d.index);
      ++it->second.first;
    }
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> sorted(kinds.begin(), kinds.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second.first > y.second.first; });
    std::printf("\n%zu kinds of difference (digits shown as #), with their first case:\n", sorted.size());
    for (const auto& [kind, tally] : sorted) {
      std::printf("%8llu  %s  (case %llu)\n", static_cast<unsigned long long>(tally.first), shown(kind, 0, 300).c_str(),
                  static_cast<unsigned long long>(tally.second));
    }
    std::printf("\nthe first %zu of %llu differences:\n", std::min<std::size_t>(options.show, differences.size()),
                static_cast<unsigned long long>(total));
    std::uint64_t shown_case = ~std::uint64_t{0};
    int shown_program = -1;
    for (std::size_t i = 0; i < differences.size() && i < options.show; ++i) {
      const Difference& d = differences[i];
      if (d.index != shown_case || d.program != shown_program) {
        std::printf("\ncase %llu, %s: %s\n  (%s)\n", static_cast<unsigned long long>(d.index), kProgramNames[d.program],
                    d.command.c_str(), d.notes.c_str());
        shown_case = d.index;
        shown_program = d.program;
      }
      std::printf("  %s\n    old: %s\n    new: %s\n", d.what.c_str(), d.old_value.c_str(), d.new_value.c_str());
    }
  }
  if (options.only >= 0) {
    const Case c = make_case(options.seed, static_cast<std::uint64_t>(options.only));
    std::string files;
    for (const File& file : c.files) files += " " + quote(file.name);
    std::printf("\ncase %lld: %s\n  files:%s\n  %s", options.only, c.notes.c_str(), files.c_str(),
                c.two ? "tilejoin2" : "tilejoin");
    for (const std::string& arg : c.args) std::printf(" %s", quote(arg).c_str());
    std::printf("\n  tilebatch");
    for (const std::string& arg : c.batch) std::printf(" %s", quote(arg).c_str());
    std::printf(" (-f bmp, -f png; the files under maps/)\nits folders are kept in %s\n",
                (options.scratch / ("case-" + std::to_string(options.only))).c_str());
  } else if (total != 0) {
    std::printf("\nre-run one case K, keeping its folders: bench/compare.sh %s %s 1 %llu --only K\n", options.old_name.c_str(),
                options.new_name.c_str(), static_cast<unsigned long long>(options.seed));
  }
  return total == 0 ? 0 : 1;
}
