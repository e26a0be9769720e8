// The gallery: thumbnails against a box average of their pictures (made while written, and read
// back for maps up to date), their places below DIR/thumbs, the pages (split at 500 maps, names
// escaped, valid HTML by html5lib where it is installed), and tilebatch gallery over a split's
// reports against the pages of one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "gallery.h"
#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::contains;
using testing_support::numbered;
using testing_support::Picture;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_of;
using testing_support::tilebatch;
using testing_support::tiled_layer;
using testing_support::write_file;

// Counts matches that do not overlap, since the search goes on behind the last one. `part` must
// not be empty: the search would then stay where it is for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The box average of `picture` at thumbnail size tw x th, each picture pixel added to the
// thumbnail pixel (x * tw / w, y * th / h), rounded to nearest; RGBA packed as Picture packs
// BGRA (b | g << 8 | r << 16 | a << 24), alpha 255 unless `alpha`.
Picture box_average(const Picture& picture, std::uint32_t tw, std::uint32_t th, bool alpha) {
  // Five sums a thumbnail pixel: the four channels and, in the fifth, how many picture pixels were
  // added.
  std::vector<std::uint64_t> sums(std::size_t{tw} * th * 5, 0);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      // Multiplied first and divided after, so the boxes cover the picture without a gap even when
      // the sizes do not divide. With 65 rows for 64, row 1 goes to 1 * 64 / 65 = 0 and row 2 to
      // 128 / 65 = 1: thumbnail row 0 averages two rows, the other 63 take one each.
      const std::size_t t = (std::size_t{y} * th / picture.height * tw + std::size_t{x} * tw / picture.width) * 5;
      const std::uint32_t p = picture.at(x, y);
      for (int c = 0; c < 4; ++c) sums[t + static_cast<std::size_t>(c)] += (p >> (8 * c)) & 0xFF;
      ++sums[t + 4];
    }
  }
  Picture out{tw, th, std::vector<std::uint32_t>(std::size_t{tw} * th)};
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const std::uint64_t n = sums[i * 5 + 4];
    std::uint32_t packed = 0;
    for (int c = 0; c < 4; ++c) {
      // Adding n / 2 rounds to nearest: 7 over 2 pixels gives (7 + 1) / 2 = 4. n is at least 1 as
      // long as the thumbnail is no larger than the picture either way; a larger size would divide
      // by zero.
      const std::uint64_t value = c == 3 && !alpha ? 255 : (sums[i * 5 + static_cast<std::size_t>(c)] + n / 2) / n;
      packed |= static_cast<std::uint32_t>(value) << (8 * c);
    }
    out.pixels[i] = packed;
  }
  return out;
}

// A picture of varied pixels, alpha included.
Picture pattern(std::uint32_t width, std::uint32_t height) {
  // The same pixels on every call, so the picture and its expected average can be made apart from
  // each other.
  Picture picture{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Two channels weigh x and y differently, so swapped axes or a flipped picture would change
      // the averages, and neighbouring pixels differ, so a box that is off by a pixel shows.
      picture.pixels[std::size_t{y} * width + x] =
          (x * 7 + y * 3) % 256 | ((x * y) % 251) << 8 | ((x ^ y) % 256) << 16 | ((x + 5 * y) % 256) << 24;
    }
  }
  return picture;
}

// The thumbnail of `picture` fed in bands of `band` rows, down the picture or up it (rows
// top-down within a band, as the writers paint them), as RGBA bytes.
std::vector<std::uint8_t> thumbnail_of(const Picture& picture, std::uint32_t band, bool up, bool alpha) {
  tilebatch::Thumbnail thumbnail(picture.width, picture.height, alpha);
  // Room for one whole band, used again for the next. A shorter last band leaves old rows behind
  // its own, so `count` has to tell the thumbnail where to stop.
  std::vector<std::uint8_t> rows(std::size_t{picture.width} * 4 * band);
  const auto feed = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t r = 0; r < count; ++r) {
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        const std::uint32_t p = picture.at(x, first + r);
        for (int c = 0; c < 4; ++c) {
          // The lowest byte comes first, which gives b, g, r, a in memory. The result is asked for
          // as RGBA, so the thumbnail has to swap blue and red.
          rows[(std::size_t{r} * picture.width + x) * 4 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(p >> (8 * c));
        }
      }
    }
    // The distance between rows is given in bytes: 2400 for a picture of 600 pixels.
    thumbnail.add(first, count, rows.data(), static_cast<std::ptrdiff_t>(std::size_t{picture.width} * 4), 4);
  };
  if (up) {
    // `end` is one past the lowest row still to be fed. The short band comes last, at the top: 300
    // rows in bands of 7 start with 293 to 299 and end with 0 to 5. Going down, it is 294 to 299
    // at the bottom. A band of 0 rows would not end either loop.
    for (std::uint32_t end = picture.height; end > 0;) {
      const std::uint32_t count = std::min(band, end);
      end -= count;
      feed(end, count);
    }
  } else {
    for (std::uint32_t first = 0; first < picture.height; first += band) feed(first, std::min(band, picture.height - first));
  }
  // Checked before the pixels are taken: a missed row is reported as such and not just as wrong
  // colours.
  EXPECT_TRUE(thumbnail.complete());
  return thumbnail.rgba();
}

// Turns the thumbnail's bytes r, g, b, a into the packing of Picture, so that same_pixels can
// compare it with box_average.
Picture packed_rgba(const std::vector<std::uint8_t>& rgba, tilebatch::ThumbnailSize size) {
  Picture picture{size.width, size.height, std::vector<std::uint32_t>(std::size_t{size.width} * size.height)};
  // Too few bytes end the loop early and leave the remaining pixels 0, so the comparison fails
  // instead of reading past the end.
  for (std::size_t i = 0; i < picture.pixels.size() && i * 4 + 3 < rgba.size(); ++i) {
    picture.pixels[i] = rgba[i * 4 + 2] | std::uint32_t{rgba[i * 4 + 1]} << 8 | std::uint32_t{rgba[i * 4]} << 16 |
                        std::uint32_t{rgba[i * 4 + 3]} << 24;
  }
  return picture;
}

TEST(GalleryThumbnail, IsTheBoxAverageOfItsPictureWhicheverWayTheBandsGo) {
  struct Case {
    const char* what;
    std::uint32_t width, height, band;
    std::uint32_t tw, th;
  };
  // The longer side is a quarter of the picture's, held between 64 and 256 but no longer than the
  // picture; the shorter one follows in proportion, rounded, and is at least 1. So 2400 x 1000
  // gives 600, cut to 256, and 1000 * 256 / 2400 = 106.7, so 107. For 200 x 90 the quarter, 50, is
  // raised to 64, and 90 * 64 / 200 = 28.8, so 29.
  const Case cases[] = {
      {"600 x 300, bands of 7 rows: a quarter", 600, 300, 7, 150, 75},
      {"300 x 600, one band", 300, 600, 600, 75, 150},
      {"2400 x 1000: at most 256", 2400, 1000, 50, 256, 107},
      {"200 x 90: at least 64", 200, 90, 16, 64, 29},
      {"no longer than 64: the picture itself", 60, 30, 4, 60, 30},
      {"a long strip", 1000, 3, 1, 250, 1},
      {"one column: thumbnail pixels of one picture pixel and of two", 1, 65, 3, 1, 64},
      {"odd columns past the 8-pixel strips", 1001, 77, 5, 250, 19},
      {"257 x 257, bands of 1 row", 257, 257, 1, 64, 64},
      {"a tall strip: more than 257 rows a thumbnail row", 3, 70000, 999, 1, 256},
      {"a wide strip: over 4096 pixels a thumbnail pixel", 20000, 200, 64, 256, 3},
      {"wider than 65536 pixels: summed a row at a time", 70000, 2, 1, 256, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked against the sizes written in the table, which box_average then uses, so a wrong size
    // cannot hide in both sides of the comparison.
    const tilebatch::ThumbnailSize size = tilebatch::thumbnail_size(c.width, c.height);
    EXPECT_EQ(size.width, c.tw);
    EXPECT_EQ(size.height, c.th);
    const Picture picture = pattern(c.width, c.height);
    for (const bool alpha : {true, false}) {
      // One expected picture for both directions: the bands' order must leave no trace in the
      // thumbnail.
      const Picture want = box_average(picture, c.tw, c.th, alpha);
      for (const bool up : {false, true}) {
        EXPECT_TRUE(testing_support::same_pixels(packed_rgba(thumbnail_of(picture, c.band, up, alpha), size), want))
            << (up ? "bands going up" : "bands going down") << (alpha ? ", alpha kept" : ", opaque");
      }
    }
  }
  // A BMP picture's fourth bytes all 0: an opaque thumbnail, as readers show the file; one
  // byte other than 0 keeps them all.
  for (const auto& [width, height] : {std::pair{600u, 300u}, std::pair{20u, 10u}}) {
    // 0 leaves each alpha byte 0; 1 gives a single pixel the smallest alpha above it.
    for (const std::uint32_t odd_alpha : {0u, 1u}) {
      Picture picture = pattern(width, height);
      for (std::uint32_t& pixel : picture.pixels) pixel &= 0x00FFFFFF;
      // One pixel is enough. At 600 x 300 a box has 16 pixels, so the average alpha, (1 + 8) / 16,
      // still rounds to 0: what decides has to be the picture's bytes and not the averages.
      picture.pixels[7] |= odd_alpha << 24;
      tilebatch::Thumbnail thumbnail(width, height, true, true);
      std::vector<std::uint8_t> rows(std::size_t{width} * 4 * height);
      // Copies the packed pixels as they lie in memory, which on a little-endian machine is the
      // order b, g, r, a that the loop in thumbnail_of writes.
      std::memcpy(rows.data(), picture.pixels.data(), rows.size());
      thumbnail.add(0, height, rows.data(), static_cast<std::ptrdiff_t>(std::size_t{width} * 4), 4);
      ASSERT_TRUE(thumbnail.complete());
      std::size_t opaque = 0;
      // Every fourth byte from index 3 on is an alpha.
      for (std::size_t i = 3; i < thumbnail.rgba().size(); i += 4) if (thumbnail.rgba()[i] == 255) ++opaque;
      const std::size_t pixels = thumbnail.rgba().size() / 4;
      // Either all pixels are made opaque or none is: with the one byte set, the others keep their
      // alpha of 0.
      EXPECT_EQ(opaque, odd_alpha == 0 ? pixels : 0u) << width << " x " << height << ", alpha " << odd_alpha;
    }
  }
  // A picture without width or height has no pixel to average, so the thumbnail is empty from the
  // start, before any band is added.
  EXPECT_TRUE(tilebatch::Thumbnail(0, 40, true).empty());
  EXPECT_TRUE(tilebatch::Thumbnail(40, 0, true).empty());
  // Bands out of order make no thumbnail.
  tilebatch::Thumbnail skipped(10, 10, true);
  // Two rows of 10 pixels at 4 bytes. The bands below are rows 0 and 1, then 4 and 5, so rows 2
  // and 3 are missing.
  std::vector<std::uint8_t> rows(40 * 2);
  skipped.add(0, 2, rows.data(), 40, 4);
  skipped.add(4, 2, rows.data(), 40, 4);
  EXPECT_FALSE(skipped.complete());
}

TEST(GalleryThumbnail, PathsStayBelowTheFolder) {
  // A leading /, empty parts and . are dropped, and .. becomes a folder named %2E%2E, so no part
  // can lead out of thumbs. The .. are not worked out: a/../../b.bmp keeps its a. The .png is
  // added behind the picture's own extension, which gives x.bmp and x.png thumbnails of their own.
  const std::pair<const char*, const char*> cases[] = {
      {"00001+000.bmp", "thumbs/00001+000.bmp.png"},
      {"data/x/00001+000.bmp", "thumbs/data/x/00001+000.bmp.png"},
      {"/data/x/00001+000.bmp", "thumbs/data/x/00001+000.bmp.png"},
      {"./data//x/./00001+000.png", "thumbs/data/x/00001+000.png.png"},
      {"../../up/p.bmp", "thumbs/%2E%2E/%2E%2E/up/p.bmp.png"},
      {"a/../../b.bmp", "thumbs/a/%2E%2E/%2E%2E/b.bmp.png"},
  };
  for (const auto& [picture, want] : cases) {
    std::string got;
    // Puts the parts together with / so that a case can be written as one path.
    for (const std::string& part : tilebatch::thumbnail_parts(picture)) got += (got.empty() ? "" : "/") + part;
    EXPECT_EQ(got, want) << picture;
  }
}

TEST(GalleryPages, EscapeNamesForHtmlAndUrls) {
  // Both kinds of quote are escaped, so the result fits in an attribute as well as in text.
  EXPECT_EQ(tilebatch::html_escaped("<b>x&y\"</b> 'q'"), "&lt;b&gt;x&amp;y&quot;&lt;/b&gt; &#39;q&#39;");
  // Valid UTF-8 stays. A byte that is none, a lead byte without its follower and a control
  // character each become U+FFFD, written EF BF BD.
  EXPECT_EQ(tilebatch::html_escaped("caf\xC3\xA9 \xFF\xC3(\x01"), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD");
  // Works on bytes and not on characters: \xFF, which a page cannot show, is still %FF here, so a
  // link can reach a file whose name is not UTF-8.
  EXPECT_EQ(tilebatch::url_part("a b#%?\xC3\xA9\xFF<&>\"'.png"), "a%20b%23%25%3F%C3%A9%FF%3C%26%3E%22%27.png");
  // The URL leads from DIR to the picture, so one of the two being relative and the other absolute
  // is settled by the current folder: /work/here/web and web/thumbs/p.bmp give thumbs/p.bmp. Dots
  // are worked out first, and the parts are escaped one by one, which leaves the slashes between
  // them.
  const std::tuple<const char*, const char*, const char*> urls[] = {
      // DIR, picture, URL from DIR; the current folder is /work/here.
      {"web", "00001+000.bmp", "../00001+000.bmp"},
      {"web", "data/a b/00001+000.bmp", "../data/a%20b/00001+000.bmp"},
      {".", "./out/../d/p.bmp", "d/p.bmp"},
#ifndef _WIN32
      // Absolute POSIX paths (on Windows a path without a drive is not absolute).
      {"web/deep", "/work/here/x.bmp", "../../x.bmp"},
      {"/tmp/web", "/data/p.bmp", "../../data/p.bmp"},
      {"/work/here/web", "web/thumbs/p.bmp", "thumbs/p.bmp"},
#endif
  };
  for (const auto& [dir, picture, want] : urls) {
    EXPECT_EQ(tilebatch::picture_url(dir, picture, "/work/here"), want) << dir << " " << picture;
  }
}

// ---------------------------------------------------------------------------------------------
// End to end.

// A tilejoin2 map numbered n in `dir` whose base grid is cols x rows cells of 16 pixels, and one
// patch; pictures NNNNN+000 and +001.
void add_map(const fs::path& dir, long n, std::uint16_t cols = 4, std::uint16_t rows = 3, bool broken = false) {
  fs::create_directories(dir);
  // The atlases take the two numbers before the map's: 103 goes with 00101.bmp and 00102.bmp. Maps
  // in one folder therefore need numbers at least 3 apart.
  write_file(dir / numbered(n - 2, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16, 32));
  write_file(dir / numbered(n - 1, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16, 32));
  std::vector<std::uint8_t> map = testing_support::encode_grid_map(
      {tiled_layer(0, 0, cols, rows, 3, 4, static_cast<std::uint32_t>(n)), tiled_layer(1, 1, 2, 2, 3, 4, 1, 3)});
  // Three bytes are too short for a grid map, while both atlases stay whole: the map is still
  // found as a job and then fails, instead of being passed over.
  if (broken) map.resize(3);
  write_file(dir / numbered(n, ".dat"), map);
}

// A python3 that has html5lib, or empty.
std::string python_with_html5lib() {
  // Looks in these two places and not along PATH. An interpreter without the module ends the
  // import with an error, and the next one is tried.
  for (const char* python : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (!fs::exists(python)) continue;
    const RunResult check = testing_support::run_program(python, {"-c", "import html5lib"}, fs::current_path());
    if (check.exit_code == 0) return python;
  }
  return {};
}

// Parses the pages with html5lib in strict mode (any parse error fails); skipped, with the
// reason, where html5lib is missing.
void expect_valid_html(const std::vector<fs::path>& pages) {
  const std::string python = python_with_html5lib();
  if (python.empty()) {
    // A note and a return, not GTEST_SKIP, so that the other checks of the calling test still
    // count.
    std::cout << "[  SKIPPED ] html5lib validation: no python3 with html5lib (Debian: python3-html5lib)\n";
    return;
  }
  // After -c, sys.argv[0] is "-c" itself and the pages start at 1. The strict parser raises on the
  // first error, which ends python with a code other than 0 and its trace in result.err. The pages
  // are read as bytes, so their encoding is left to html5lib.
  std::vector<std::string> args{"-c",
                                "import html5lib, sys\n"
                                "for f in sys.argv[1:]:\n"
                                "    html5lib.HTMLParser(strict=True).parse(open(f, 'rb').read())\n"};
  for (const fs::path& page : pages) args.push_back(page.string());
  const RunResult result = testing_support::run_program(python, args, fs::current_path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The URL's path with its percent escapes decoded.
std::string url_decoded(const std::string& url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // A % with fewer than two characters behind it is taken as it stands. Two that are no
    // hexadecimal number would make std::stoi throw and so fail the test.
    if (url[i] == '%' && i + 2 < url.size()) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      // Two for the digits; the loop's own step passes the %.
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

// The values of an attribute in a page, as written (escaped).
std::vector<std::string> attributes(const std::string& page, const std::string& name) {
  std::vector<std::string> values;
  // The space in front keeps a search for one name from matching the end of a longer one, as name
  // would in data-name. A value ends at the next double quote, which works because quotes inside
  // values are written as &quot; or %22.
  const std::regex pattern(" " + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), pattern); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

// Every link and image of a page in `dir` reaches a file.
void expect_links_reach_files(const fs::path& dir, const std::string& page) {
  std::vector<std::string> urls = attributes(page, "src");
  for (const std::string& href : attributes(page, "href")) {
    // Links to the gallery's other pages are left out: a test may look at one page alone, and
    // those links are checked by their text.
    if (!href.starts_with("index")) urls.push_back(href);
  }
  // A page without a link or image would pass the loop below without testing anything.
  EXPECT_FALSE(urls.empty());
  for (const std::string& url : urls) {
    std::string path = url_decoded(url);
    path = std::regex_replace(path, std::regex("&amp;"), "&");
    // Looked up from the page's folder, as a browser resolves a relative link.
    EXPECT_TRUE(fs::is_regular_file(dir / path)) << url;
  }
}

TEST(GalleryRun, ThumbnailsAreBoxAveragesOfThePicturesWrittenAndUnchangedPictures) {
  TempDir dir;
  add_map(dir / "data", 103, 40, 20);  // 640 x 320: a thumbnail of 160 x 80
  add_map(dir / "data", 203, 4, 3);    // 64 x 48: the picture itself
  for (const char* format : {"bmp", "png"}) {
    SCOPED_TRACE(format);
    // The same job without a gallery, for comparison: making thumbnails must not change a byte of
    // the pictures.
    const RunResult plain = tilebatch({"tilejoin2", "-f", format, "-o", "plain", "data"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const RunResult run =
        tilebatch({"tilejoin2", "-f", format, "-o", "out", "--gallery", "web", "--report", "r.json", "data"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char* name : {"00103+000", "00103+001", "00203+000", "00203+001"}) {
      const std::string picture = std::string("out/") + name + "." + format;
      SCOPED_TRACE(picture);
      // Compared inside EXPECT_TRUE so that a failure does not print two whole pictures.
      EXPECT_TRUE(read_file(dir / picture) == read_file(dir / ("plain/" + std::string(name) + "." + format)));
      const Picture full = testing_support::decode_with_stb(dir / picture);
      // The expected thumbnail is made from the written file as another decoder reads it, not from
      // anything tilebatch kept in memory.
      const tilebatch::ThumbnailSize size = tilebatch::thumbnail_size(full.width, full.height);
      // The BMP's fourth byte is kept; a PNG of an atlas without alpha is opaque.
      const Picture want = box_average(full, size.width, size.height, true);
      const fs::path thumb = dir / "web/thumbs" / (picture + ".png");
      ASSERT_TRUE(fs::is_regular_file(thumb));
      const testing_support::StbPicture got = testing_support::decode_with_stb(read_file(thumb));
      // Four channels even where the thumbnail is opaque.
      EXPECT_EQ(got.channels, 4);
      EXPECT_TRUE(testing_support::same_pixels(got.picture, want));
    }
    // The second format starts without the first one's folders, so a thumbnail found there is its
    // own.
    fs::remove_all(dir / "out");
    fs::remove_all(dir / "plain");
    fs::remove_all(dir / "web");
  }
}

TEST(GalleryRun, ThumbnailPlacesForRelativeAbsoluteAndOutputPaths) {
  TempDir dir;
  add_map(dir / "data", 103);
  const fs::path absolute = fs::absolute(dir / "data");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string thumb;  // below web
  };
  // The path without its root and with forward slashes, so /tmp/x/data becomes tmp/x/data, as it
  // stands below thumbs.
  std::string absolute_below = absolute.relative_path().generic_string();
  const Case cases[] = {
      {"relative", {"data"}, "thumbs/data/00103+000.bmp.png"},
      {"absolute", {absolute.string()}, "thumbs/" + absolute_below + "/00103+000.bmp.png"},
      {"under -o", {"-o", "out/x", "data"}, "thumbs/out/x/00103+000.bmp.png"},
      {"climbing", {"../data"}, "thumbs/%2E%2E/data/00103+000.bmp.png"},
  };
  // The climbing case runs from here, so that its ../data is the same folder of maps as in the
  // other cases.
  fs::create_directories(dir / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // --force because the cases share one map, whose pictures may be there from the case before.
    // The gallery's path is absolute because the current folder is not the same for all cases.
    std::vector<std::string> args{"tilejoin2", "--force", "--gallery", fs::absolute(dir / "web").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The climbing case is known by the %2E in its expected place.
    const RunResult run = tilebatch(args, c.thumb.find("%2E") != std::string::npos ? dir / "sub" : dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "web" / c.thumb)) << run.err;
    const std::string page = text_of(dir / "web/index.html");
    expect_links_reach_files(dir / "web", page);
    // Nothing outside the gallery's folder but the pictures.
    EXPECT_FALSE(fs::exists(dir / "data/thumbs"));
    // The next case must not find this one's thumbnails.
    fs::remove_all(dir / "web");
  }
}

TEST(GalleryRun, UpToDateMapsKeepTheirThumbnailsOrHaveThemMadeFromThePictures) {
  TempDir dir;
  add_map(dir / "data", 103, 30, 20);
  for (const char* format : {"bmp", "png"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(tilebatch({"tilejoin2", "-f", format, "--gallery", "first", "data"}, dir.path()).exit_code, 0);
    const std::string picture = std::string("data/00103+000.") + format;
    // This thumbnail was made while its picture was written, and serves as the measure for the one
    // read back from the file.
    const std::vector<std::uint8_t> made = read_file(dir / "first/thumbs" / (picture + ".png"));
    // A new gallery of the same pictures, up to date: its thumbnails read from them are the same.
    const RunResult again = tilebatch({"tilejoin2", "-f", format, "--gallery", "second", "--report", "r.json", "data"}, dir.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The PNG files are equal byte for byte, so it cannot be told from a thumbnail which of the
    // two ways it was made.
    EXPECT_TRUE(read_file(dir / "second/thumbs" / (picture + ".png")) == made);
    const std::vector<json> lines = testing_support::json_lines(text_of(dir / "r.json"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], "up to date");
    // A map that is up to date writes no picture; "kept" names those it left in place.
    EXPECT_EQ(lines[0]["kept"], json::array({std::string("data/00103+000.") + format, std::string("data/00103+001.") + format}));
    // Without a gallery the report's lines stay as they were: no "kept".
    ASSERT_EQ(tilebatch({"tilejoin2", "-f", format, "--report", "plain.json", "data"}, dir.path()).exit_code, 0);
    const std::vector<json> plain = testing_support::json_lines(text_of(dir / "plain.json"));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0]["status"], "up to date");
    EXPECT_FALSE(plain[0].contains("kept"));
    // One that is there is kept as it is.
    write_file(dir / "second/thumbs" / (picture + ".png"), {1, 2, 3});
    // The three bytes are no PNG and yet stay: a thumbnail that exists is neither read nor made
    // again. A picture's old thumbnail has to be deleted to get a new one.
    ASSERT_EQ(tilebatch({"tilejoin2", "-f", format, "--gallery", "second", "data"}, dir.path()).exit_code, 0);
    EXPECT_TRUE(read_file(dir / "second/thumbs" / (picture + ".png")) == std::vector<std::uint8_t>({1, 2, 3}));
    const std::string page = text_of(dir / "second/index.html");
    EXPECT_TRUE(contains(page, "<p class=\"status\">up to date</p>")) << page;
    // The page links the thumbnails of an up-to-date map just like those of a converted one.
    EXPECT_TRUE(contains(page, "src=\"thumbs/data/00103+001." + std::string(format) + ".png\"")) << page;
    // Both galleries go before the other format, so that its run makes its own.
    fs::remove_all(dir / "first");
    fs::remove_all(dir / "second");
  }
}

TEST(GalleryRun, APictureOfNoPixelsHasNoThumbnail) {
  TempDir dir;
  fs::create_directories(dir / "data");
  write_file(dir / "data/00101.bmp", testing_support::make_atlas(3 * 16, 2 * 16, 32));
  write_file(dir / "data/00102.bmp", testing_support::make_atlas(3 * 16, 2 * 16, 32));
  // A base grid of 0 x 0 cells, which is a valid map: the run ends with 0 and still writes the
  // picture's file.
  write_file(dir / "data/00103.dat", testing_support::encode_grid_map({tiled_layer(0, 0, 0, 0, 3, 4, 0)}));
  const RunResult run = tilebatch({"tilejoin2", "--gallery", "web", "data"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(fs::is_regular_file(dir / "data/00103+000.bmp")) << run.err;
  EXPECT_FALSE(fs::exists(dir / "web/thumbs/data/00103+000.bmp.png"));
  const std::string page = text_of(dir / "web/index.html");
  // The page says so in place of an image, and the caption gives the size as 0 × 0. The escapes
  // are the UTF-8 of a middle dot and a multiplication sign.
  EXPECT_TRUE(contains(page, "<p class=\"no-thumbnail\">no pixels</p><figcaption>layers 0 \xC2\xB7 0 \xC3\x97 0 \xC2\xB7"))
      << page;
  expect_valid_html({dir / "web/index.html"});
}

TEST(GalleryRun, NamesAreEscapedAndLinksReachTheirFiles) {
  TempDir dir;
#ifdef _WIN32
  // Windows names hold no < > or "; the test's paths are in the system's code page there, so
  // the name keeps to ASCII (the escaping of the rest is the unit test's above).
  const std::string named = "x&y #% 's";
  const std::string shown = "x&amp;y #% &#39;s";
  const std::string linked = "x%26y%20%23%25%20%27s";
#else
  // One name in three forms: on disk, as text of the page and as part of a URL. The / of </b>
  // makes it two folders, one inside the other, and so stays bare in `linked`.
  const std::string named = "<b>x&y\"</b> #%\xC3\xA9 's";
  // As text, # and % and the accented letter need no escape; in a URL they do, as the next line
  // shows.
  const std::string shown = "&lt;b&gt;x&amp;y&quot;&lt;/b&gt; #%\xC3\xA9 &#39;s";
  const std::string linked = "%3Cb%3Ex%26y%22%3C/b%3E%20%23%25%C3%A9%20%27s";
#endif
  std::vector<std::string> folders{named};
#ifndef _WIN32
  folders.push_back("bad\xFF name");  // not UTF-8
#endif
  for (const std::string& folder : folders) add_map(dir / "data" / folder, 103);
  // Cut to three bytes, so it is a job that fails, which gives the exit code 1 below.
  add_map(dir / "data/failing", 103, 4, 3, true);
  // A grid map without its atlases: passed over.
  testing_support::put_file(dir / "data/alone/00303.dat", testing_support::encode_grid_map({tiled_layer(0, 0, 2, 2, 3, 4, 0)}));
  const RunResult run = tilebatch({"tilejoin2", "-r", "--gallery", "web", "data"}, dir.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string page = text_of(dir / "web/index.html");
  // The escaped name appears as an attribute and as a heading, the URL form in the links.
  EXPECT_TRUE(contains(page, "data-name=\"data/" + shown + "/00103.dat\"")) << page;
  EXPECT_TRUE(contains(page, "<h2 class=\"path\">data/" + shown + "/00103.dat</h2>"));
  EXPECT_TRUE(contains(page, "href=\"../data/" + linked + "/00103+000.bmp\""));
#ifndef _WIN32
  EXPECT_TRUE(contains(page, "<h2 class=\"path\">data/bad\xEF\xBF\xBD name/00103.dat</h2>"));
  // The link keeps the byte itself as %FF although the heading shows a replacement character: the
  // shown name would reach no file.
  EXPECT_TRUE(contains(page, "href=\"../data/bad%FF%20name/00103+001.bmp\""));
#endif
  EXPECT_TRUE(contains(page, "<section class=\"map\" data-status=\"failed\" data-name=\"data/failing/00103.dat\">"));
  EXPECT_TRUE(contains(page, "<section class=\"map\" data-status=\"passed-over\" data-name=\"data/alone/00303.dat\">"));
  EXPECT_TRUE(contains(page, "<p class=\"message\">no partner files</p>"));
  // One section for each of `folders`, one for the failing map and one for the map passed over:
  // four in all, or three on Windows.
  EXPECT_EQ(count_of(page, "<section class=\"map\""), folders.size() + 2);
  // Also checks that the failed map and the one passed over offer no link to a picture that was
  // not written.
  expect_links_reach_files(dir / "web", page);
  expect_valid_html({dir / "web/index.html"});
}

// 502 maps (two failing) and one passed over: the pages of one run, and those of tilebatch
// gallery over the reports of a split in two, are the same.
TEST(GalleryPages, SplitAt500AndTheSameFromTheReportsOfASplit) {
  TempDir dir;
  // Maps of one cell: the tilejoin2 maps 00003, 00006 ... share no atlas.
  fs::create_directories(dir / "data");
  const std::vector<std::uint8_t> atlas = testing_support::make_atlas(3 * 16, 2 * 16, 32);
  const std::vector<std::uint8_t> map = testing_support::encode_grid_map({tiled_layer(0, 0, 1, 1, 3, 4, 0)});
  // 502 maps, 3 to 1506, of three small files each; the one without atlases brings the entries to
  // 503, three more than a page holds.
  for (long n = 3; n <= 3 * 502; n += 3) {
    write_file(dir / "data" / numbered(n - 2, ".bmp"), atlas);
    write_file(dir / "data" / numbered(n - 1, ".bmp"), atlas);
    std::vector<std::uint8_t> bytes = map;
    // The 10th and the 501st map, so that one failed map falls on each page.
    if (n == 30 || n == 1503) bytes.resize(3);
    write_file(dir / "data" / numbered(n, ".dat"), bytes);
  }
  // No atlas stands before this number, so the map is passed over. Its number puts it last.
  write_file(dir / "data/09999.dat", map);
  const RunResult one = tilebatch({"tilejoin2", "--gallery", "one", "--report", "one.json", "data"}, dir.path());
  EXPECT_EQ(one.exit_code, 1) << one.err;
  for (const char* share : {"1/2", "2/2"}) {
    // --force because the run before has written the pictures: without it the maps would be up to
    // date, and the pages would say so and differ. Both shares put their thumbnails into the one
    // folder, split, and write a report each, share-1.json and share-2.json.
    const RunResult part = tilebatch({"tilejoin2", "--force", "--shard", share, "--gallery", "split", "--report",
                                      std::string("share-") + share[0] + ".json", "data"},
                                     dir.path());
    // 1 for the share with a failed map.
    EXPECT_TRUE(part.exit_code == 0 || part.exit_code == 1) << part.err;
  }
  // The reports are given in reverse: the order on the pages has to come from the maps and not
  // from the arguments.
  const RunResult pages = tilebatch({"gallery", "split", "share-2.json", "share-1.json"}, dir.path());
  // 0 although maps failed: this command writes the pages, and the failures are part of what they
  // show.
  EXPECT_EQ(pages.exit_code, 0) << pages.err;
  EXPECT_EQ(pages.err, "");

  const std::string first = text_of(dir / "one/index.html");
  const std::string second = text_of(dir / "one/index-2.html");
  EXPECT_FALSE(fs::exists(dir / "one/index-3.html"));
  EXPECT_EQ(count_of(first, "<section class=\"map\""), 500u);
  EXPECT_EQ(count_of(second, "<section class=\"map\""), 3u);
  EXPECT_TRUE(contains(first, "<a href=\"index-2.html\" rel=\"next\">Next</a>"));
  EXPECT_FALSE(contains(first, "rel=\"prev\""));
  EXPECT_TRUE(contains(second, "<a href=\"index.html\" rel=\"prev\">Previous</a>"));
  EXPECT_FALSE(contains(second, "rel=\"next\""));
  // Counts the maps of this page, not the 503 of the gallery.
  EXPECT_TRUE(contains(first, "<p id=\"shown\">500 of 500 maps shown</p>"));
  // In the order of the jobs: by map path.
  EXPECT_LT(first.find("data-name=\"data/00003.dat\""), first.find("data-name=\"data/00006.dat\""));
  EXPECT_TRUE(contains(second, "data-name=\"data/09999.dat\""));
  EXPECT_EQ(count_of(first + second, "data-status=\"failed\""), 2u);
  EXPECT_EQ(count_of(first + second, "data-status=\"passed-over\""), 1u);
  // One image a converted map: 500 less the failed one. The second page holds a failed map, a
  // converted one and the one passed over, so 1.
  EXPECT_EQ(count_of(first, "<img "), 499u);
  EXPECT_EQ(count_of(second, "<img "), 1u);

  // Equal in every byte, so a page can hold nothing that belongs to one run, such as the gallery
  // folder's name or a time.
  EXPECT_EQ(text_of(dir / "split/index.html"), first);
  EXPECT_EQ(text_of(dir / "split/index-2.html"), second);
  expect_links_reach_files(dir / "one", first);
  expect_valid_html({dir / "one/index.html", dir / "one/index-2.html"});

  // Thumbnails missing from DIR are made from the pictures.
  fs::remove_all(dir / "split/thumbs");
  // The reports in the other order this time, with the same pages below.
  EXPECT_EQ(tilebatch({"gallery", "split", "share-1.json", "share-2.json"}, dir.path()).exit_code, 0);
  // Made from the picture's file now, and still the same bytes as the thumbnail made while the
  // picture was written.
  EXPECT_TRUE(read_file(dir / "split/thumbs/data/00003+000.bmp.png") == read_file(dir / "one/thumbs/data/00003+000.bmp.png"));
  EXPECT_EQ(text_of(dir / "split/index.html"), first);
}

TEST(GalleryCommand, RefusesWhatIsNoReport) {
  TempDir dir;
  write_file(dir / "not.json", {'x', '\n'});
  const RunResult missing = tilebatch({"gallery", "web"}, dir.path());
  // A folder without a report is a usage error, which brings the hint at --help; an unreadable
  // report below gives its one line alone.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err,
            "tilebatch: gallery needs its folder and the reports (DIR REPORT ...)\nRun with --help for more information.\n");
  const RunResult bad = tilebatch({"gallery", "web", "not.json"}, dir.path());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "tilebatch: not.json is no report: line 1 is not JSON\n");
  // The reports are read before the folder is made, so a refused command leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir / "web"));
}

}  // namespace
