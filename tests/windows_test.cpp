// Windows only: the application manifest of the three programs, and paths past the classic limit
// of 260 characters, or in the long-path form \\?\..., read by tilejoin, tilejoin2 and tilebatch
// and scanned by tilebatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilekit/platform/windows_api.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

// ---------------------------------------------------------------------------------------------
// The manifest.

// The text of the executable's application manifest (resource 1 of type RT_MANIFEST), read from
// its resources without running it; empty when it has none.
std::string manifest_of(const std::string& executable) {
  const HMODULE module = ::LoadLibraryExW(fs::path(executable).c_str(), nullptr,
                                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << executable << " (Windows error " << ::GetLastError() << ")";
    return {};
  }
  std::string text;
  const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  if (found != nullptr) {
    const HGLOBAL loaded = ::LoadResource(module, found);
    const auto* bytes = loaded != nullptr ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (bytes != nullptr) text.assign(bytes, ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);
  return text;
}

// The value of the element `name` whose prefix the manifest binds to the namespace `uri`: the
// text between <prefix:name> and </prefix:name>; empty when there is none.
std::string element_in_namespace(const std::string& manifest, const std::string& uri, const std::string& name) {
  const std::string binding = "xmlns:";
  for (std::size_t at = manifest.find(binding); at != std::string::npos; at = manifest.find(binding, at + 1)) {
    const std::size_t equals = manifest.find('=', at);
    if (equals == std::string::npos) break;
    const std::string prefix = manifest.substr(at + binding.size(), equals - at - binding.size());
    if (manifest.compare(equals + 1, uri.size() + 2, "\"" + uri + "\"") != 0) continue;
    const std::string open = "<" + prefix + ":" + name + ">";
    const std::size_t start = manifest.find(open);
    const std::size_t end = manifest.find("</" + prefix + ":" + name + ">");
    if (start != std::string::npos && end != std::string::npos && end > start) {
      return manifest.substr(start + open.size(), end - start - open.size());
    }
  }
  return {};
}

TEST(WindowsManifest, EachProgramDeclaresItselfLongPathAware) {
  for (const std::string& program : {ts::tilejoin_exe(), ts::tilejoin2_exe(), std::string(TILEBATCH_EXE)}) {
    SCOPED_TRACE(program);
    const std::string manifest = manifest_of(program);
    ASSERT_FALSE(manifest.empty()) << "no manifest resource";
    EXPECT_NE(manifest.find("<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(element_in_namespace(manifest, "http://schemas.microsoft.com/SMI/2016/WindowsSettings", "longPathAware"),
              "true")
        << manifest;
  }
}

// ---------------------------------------------------------------------------------------------
// Long paths.

// The test's own access to paths of any length: the long-path form.
fs::path long_form(const fs::path& path) {
  return fs::path(L"\\\\?\\" + fs::absolute(path).make_preferred().wstring());
}

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The files in a folder at any length, by name, with their bytes.
std::map<std::string, std::vector<std::uint8_t>> folder_files(const fs::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  WIN32_FIND_DATAW entry;
  const HANDLE search = ::FindFirstFileW((long_form(folder).wstring() + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files[utf8(entry.cFileName)] = ts::read_file(long_form(folder / entry.cFileName));
    }
  } while (::FindNextFileW(search, &entry) != 0);
  ::FindClose(search);
  return files;
}

// One map of a program: the file tilebatch takes for the map, and its other inputs.
struct MapFiles {
  const char* program;
  std::string map;
  std::vector<std::string> inputs;
};

MapFiles map_files(bool grid) {
  return grid ? MapFiles{"tilejoin2", "00013.dat", {"00011.bmp", "00012.bmp"}} : MapFiles{"tilejoin", "00041.bmp", {"00042"}};
}

// The inputs of the map, written into `folder` at any length: an atlas and its layer table
// (00041.bmp, 00042), or a grid map and its atlases (00013.dat, 00011.bmp, 00012.bmp).
void put_map(const fs::path& folder, bool grid) {
  const std::vector<ts::MapLayer> layers = {{0, 0, 3, 2, {0, 0, 1, 0, 0xFF, 0xFF, 1, 1, 0, 1, 1, 0}},
                                            {1, 1, 2, 1, {1, 1, 0, 0}}};
  if (grid) {
    ts::write_file(long_form(folder / "00011.bmp"), ts::make_atlas(32, 32));
    ts::write_file(long_form(folder / "00012.bmp"), ts::make_atlas(32, 16));
    ts::write_file(long_form(folder / "00013.dat"), ts::encode_grid_map(layers));
  } else {
    ts::write_file(long_form(folder / "00041.bmp"), ts::make_atlas(64, 64));
    ts::write_file(long_form(folder / "00042"), ts::encode_layer_table(layers));
  }
}

// The files that the program leaves for the map in a folder of a short path: its inputs and its
// two pictures.
std::map<std::string, std::vector<std::uint8_t>> expected_files(bool grid) {
  const ts::TempDir dir;
  put_map(dir.path(), grid);
  const MapFiles map = map_files(grid);
  // tilejoin takes the atlas first, tilejoin2 the grid map last.
  std::vector<std::string> args = map.inputs;
  args.insert(grid ? args.end() : args.begin(), map.map);
  ts::expect_clean_exit(ts::run_program(grid ? ts::tilejoin2_exe() : ts::tilejoin_exe(), args, dir.path()));
  std::map<std::string, std::vector<std::uint8_t>> files = folder_files(dir.path());
  EXPECT_EQ(files.size(), map.inputs.size() + 1 + 2) << "two pictures expected";
  return files;
}

// A folder below `root` whose absolute path is past the classic limit (three names of 100
// characters).
fs::path long_folder(const fs::path& root) {
  fs::path folder = root;
  for (const char letter : {'a', 'b', 'c'}) {
    folder /= std::string(100, letter);
    ::CreateDirectoryW(long_form(folder).c_str(), nullptr);
  }
  EXPECT_GT(fs::absolute(folder).wstring().size(), 300u);
  return folder;
}

void remove_folder_tree(const fs::path& root, const fs::path& folder) {
  for (const auto& [name, bytes] : folder_files(folder)) ::DeleteFileW(long_form(folder / name).c_str());
  for (fs::path at = folder; at != root; at = at.parent_path()) ::RemoveDirectoryW(long_form(at).c_str());
}

// tilejoin and tilejoin2 read their inputs, and write their pictures, in a folder past the
// classic limit, named by its absolute path without the long-path form.
TEST(WindowsLongPaths, TheProgramsReadInputsPastTheClassicLimit) {
  for (const bool grid : {false, true}) {
    const MapFiles map = map_files(grid);
    SCOPED_TRACE(map.program);
    const auto expected = expected_files(grid);
    const ts::TempDir dir;
    const fs::path folder = long_folder(dir.path());
    put_map(folder, grid);
    const std::string at = utf8(fs::absolute(folder)) + "\\";
    std::vector<std::string> args;
    for (const std::string& input : map.inputs) args.push_back(at + input);
    args.insert(grid ? args.end() : args.begin(), at + map.map);
    ts::expect_clean_exit(ts::run_program(grid ? ts::tilejoin2_exe() : ts::tilejoin_exe(), args, dir.path()));
    EXPECT_EQ(folder_files(folder), expected);
    remove_folder_tree(dir.path(), folder);
  }
}

// A dry-run field of a path of these tests, whose names hold no tab or control character: each
// backslash escaped.
std::string field(const std::string& path) {
  std::string escaped;
  for (const char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

// The dry run's line of the map in the folder named `named` (tilebatch joins names with '/').
std::string job_line(const MapFiles& map, const std::string& named) {
  std::string line = field(named + "/" + map.map);
  for (const std::string& input : map.inputs) line += "\t" + field(named + "/" + input);
  return line + "\n";
}

// tilebatch lists, converts and then finds up to date (by the times of files past the limit) the
// map of a folder past the classic limit, or in the long-path form \\?\..., whether the folder is
// named itself (absolute, relative or in the long-path form), reached with -r from above, or the
// map named as a file.
TEST(WindowsLongPaths, TilebatchScansAndConvertsFoldersPastTheClassicLimitAndInTheLongPathForm) {
  enum class Named { absolute, relative, from_above, map_file, long_form_short, long_form_long };
  const std::vector<std::pair<Named, const char*>> cases = {
      {Named::absolute, "the folder, absolute"},
      {Named::relative, "the folder, relative"},
      {Named::from_above, "-r from above"},
      {Named::map_file, "the map as a file"},
      {Named::long_form_short, "a folder of a short path in the long-path form"},
      {Named::long_form_long, "the folder in the long-path form"}};
  for (const bool grid : {false, true}) {
    const MapFiles map = map_files(grid);
    const auto expected = expected_files(grid);
    for (const auto& [named_as, label] : cases) {
      SCOPED_TRACE(std::string(map.program) + ", " + label);
      const ts::TempDir dir;
      const fs::path folder = named_as == Named::long_form_short ? dir.path() / "maps" : long_folder(dir.path());
      ::CreateDirectoryW(long_form(folder).c_str(), nullptr);
      put_map(folder, grid);
      std::string named;
      switch (named_as) {
        case Named::absolute:
        case Named::map_file: named = utf8(fs::absolute(folder)); break;
        case Named::relative: named = utf8(fs::relative(folder, dir.path())); break;
        case Named::from_above: named = "."; break;
        case Named::long_form_short:
        case Named::long_form_long: named = utf8(long_form(folder)); break;
      }
      const std::vector<std::string> paths =
          named_as == Named::from_above ? std::vector<std::string>{"-r", "."}
          : named_as == Named::map_file ? std::vector<std::string>{named + "/" + map.map}
                                        : std::vector<std::string>{named};
      const auto run = [&](const std::string& option) {
        std::vector<std::string> args = {map.program, option};
        args.insert(args.end(), paths.begin(), paths.end());
        return ts::run_program(TILEBATCH_EXE, args, dir.path());
      };
      const ts::RunResult listed = run("-n");
      EXPECT_EQ(listed.exit_code, 0) << listed.err;
      if (named_as == Named::from_above) {
        EXPECT_NE(listed.out.find("/" + map.map + "\t"), std::string::npos) << listed.out;
      } else {
        EXPECT_EQ(listed.out, job_line(map, named)) << listed.err;
      }
      const ts::RunResult converted = run("--jobs=1");
      EXPECT_EQ(converted.exit_code, 0) << converted.err;
      EXPECT_NE(converted.err.find("tilebatch: 1 map converted, 0 up to date, 0 failed"), std::string::npos)
          << converted.err;
      EXPECT_EQ(folder_files(folder), expected);
      const ts::RunResult again = run("--jobs=1");
      EXPECT_NE(again.err.find("tilebatch: 0 maps converted, 1 up to date, 0 failed"), std::string::npos) << again.err;
      remove_folder_tree(dir.path(), folder);
    }
  }
}

// With -o naming a folder past the classic limit that is not there yet, absolute or in the
// long-path form, tilebatch makes it and the folders above it, writes the pictures there, and
// then finds them up to date.
TEST(WindowsLongPaths, TilebatchMakesAnOutputFolderPastTheClassicLimit) {
  for (const bool grid : {false, true}) {
    const MapFiles map = map_files(grid);
    auto expected = expected_files(grid);
    for (const bool in_long_form : {false, true}) {
      SCOPED_TRACE(std::string(map.program) + (in_long_form ? ", -o in the long-path form" : ", -o absolute"));
      const ts::TempDir dir;
      const fs::path maps = dir.path() / "maps";
      ::CreateDirectoryW(long_form(maps).c_str(), nullptr);
      put_map(maps, grid);
      const auto inputs = folder_files(maps);
      // The pictures alone, below two folders that -o is to make.
      auto pictures = expected;
      for (const auto& [name, bytes] : inputs) pictures.erase(name);
      const fs::path out = long_folder(dir.path()) / "out" / "deep";
      const std::string named = utf8(in_long_form ? long_form(out) : fs::absolute(out));
      const auto run = [&] {
        return ts::run_program(TILEBATCH_EXE, {map.program, "--jobs=1", "-o", named, "maps"}, dir.path());
      };
      const ts::RunResult converted = run();
      EXPECT_EQ(converted.exit_code, 0) << converted.err;
      EXPECT_NE(converted.err.find("tilebatch: 1 map converted, 0 up to date, 0 failed"), std::string::npos)
          << converted.err;
      EXPECT_EQ(folder_files(out), pictures);
      EXPECT_EQ(folder_files(maps), inputs);
      const ts::RunResult again = run();
      EXPECT_NE(again.err.find("tilebatch: 0 maps converted, 1 up to date, 0 failed"), std::string::npos)
          << again.err;
      remove_folder_tree(dir.path(), out);
    }
  }
}

// An output folder past the classic limit that cannot be made, since a file stands where a folder
// above it would be, fails the map with the reason of the making, and leaves the file as it was.
TEST(WindowsLongPaths, AnOutputFolderPastTheClassicLimitThatCannotBeMadeFailsItsMap) {
  const ts::TempDir dir;
  const fs::path maps = dir.path() / "maps";
  ::CreateDirectoryW(long_form(maps).c_str(), nullptr);
  put_map(maps, false);
  const fs::path folder = long_folder(dir.path());
  const std::vector<std::uint8_t> bytes = {'k', 'e', 'e', 'p'};
  ts::write_file(long_form(folder / "file"), bytes);
  for (const bool in_long_form : {false, true}) {
    SCOPED_TRACE(in_long_form ? "-o in the long-path form" : "-o absolute");
    const std::string named = utf8(in_long_form ? long_form(folder) : fs::absolute(folder)) + "\\file\\out";
    const ts::RunResult run = ts::run_program(TILEBATCH_EXE, {"tilejoin", "--jobs=1", "-o", named, "maps"}, dir.path());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Could not create the folder " + named + " (Not a directory)\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tilebatch: 0 maps converted, 0 up to date, 1 failed"), std::string::npos) << run.err;
    EXPECT_EQ(ts::read_file(long_form(folder / "file")), bytes);
  }
  remove_folder_tree(dir.path(), folder);
}

}  // namespace
