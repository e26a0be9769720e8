// Names as the users give them: the escaping of control bytes in message lines, the 8-bit form
// of Windows' wide names, and both programs run end to end on names in several scripts and on
// names holding control bytes (on Windows through the wide command line and file calls).
#include <gtest/gtest.h>

#ifdef _WIN32
#include "tilekit/platform/windows_api.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilekit/program/messages.h"
#include "tilekit/platform/platform.h"
#include "tilekit/platform/wide_text.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

// ---------------------------------------------------------------------------------------------
// Message lines.

TEST(MessageLine, ControlBytesAreEscapedSoEveryMessageIsOneLine) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"Could not open a\nb.map (No such file or directory)\n",
       "Could not open a\\x0ab.map (No such file or directory)\n"},
      {"tab\there\n", "tab\\x09here\n"},
      {"carriage\rreturn and escape\x1b[2J\n", "carriage\\x0dreturn and escape\\x1b[2J\n"},
      {std::string("nul\0byte\n", 9), "nul\\x00byte\n"},
      {"unit\x1fseparator\n", "unit\\x1fseparator\n"},
      {"delete\x7f\n", "delete\\x7f\n"},
      // Only the last newline ends the line; one before it is part of the text.
      {"name ending in a newline\n\n", "name ending in a newline\\x0a\n"},
      // Backslashes (Windows paths) and every byte from 0x20 up but 0x7F stay as they are.
      {"C:\\maps\\x41.bmp: Invalid BMP file\n", "C:\\maps\\x41.bmp: Invalid BMP file\n"},
      {" ~\x80\xff\n", " ~\x80\xff\n"},
      {"\xe5\x9c\xb0\xe5\x9b\xb3.bmp\n", "\xe5\x9c\xb0\xe5\x9b\xb3.bmp\n"},
      // A text without its newline gets one; the empty text is an empty line.
      {"usage: tilejoin", "usage: tilejoin\n"},
      {"", "\n"},
      {"\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(tilekit::message_line(c.text), c.line);
  }
}

// ---------------------------------------------------------------------------------------------
// The 8-bit form of wide names.

TEST(WideText, EveryWideNameHasOneEightBitFormThatGivesItBack) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"atlas+000.bmp", "atlas+000.bmp"},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},                          // two bytes
      {u"\u5730\u56f3.bmp", "\xe5\x9c\xb0\xe5\x9b\xb3.bmp"},              // three bytes
      {u"\U0001F5FA", "\xf0\x9f\x97\xba"},                                 // a surrogate pair: four bytes
      {u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},  // edges
      {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      // Unpaired surrogates, which Windows names may hold: three bytes each.
      {std::u16string{u'a', char16_t{0xD800}, u'b'}, "a\xed\xa0\x80" "b"},
      {std::u16string{char16_t{0xDFFF}}, "\xed\xbf\xbf"},
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "\xed\xb0\x80\xed\xa0\x80"},  // low, then high
      {std::u16string{char16_t{0xDBFF}}, "\xed\xaf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(tilekit::utf8_from_utf16(c.wide), c.utf8);
    std::u16string back;
    ASSERT_TRUE(tilekit::utf16_from_utf8(c.utf8, back));
    EXPECT_TRUE(back == c.wide);
    EXPECT_TRUE(tilekit::utf16_for_display(c.utf8) == c.wide);
  }
}

TEST(WideText, TextsThatAreNoEightBitFormAreRefusedAndShownWithReplacements) {
  struct Case {
    std::string text;
    std::u16string shown;  // utf16_for_display: U+FFFD for each byte of no sequence
  };
  const Case cases[] = {
      {"\x80", u"\ufffd"},                                   // a continuation byte alone
      {"a\xbf" "b", u"a\ufffd" "b"},
      {"\xc0\xaf", u"\ufffd\ufffd"},                         // overlong '/'
      {"\xc1\xbf", u"\ufffd\ufffd"},
      {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},               // overlong in three bytes
      {"\xe0\x9f\xbf", u"\ufffd\ufffd\ufffd"},
      {"\xf0\x80\x80\xaf", u"\ufffd\ufffd\ufffd\ufffd"},     // overlong in four bytes
      {"\xf0\x8f\xbf\xbf", u"\ufffd\ufffd\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},     // past U+10FFFF
      {"\xf5\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"\xfe\xff", u"\ufffd\ufffd"},
      {"\xe5\x9c", u"\ufffd\ufffd"},                         // cut short at the end
      {"\xe5\x9c" "a", u"\ufffd\ufffd" "a"},                 // cut short by another character
      {"\xf0\x9f\x97", u"\ufffd\ufffd\ufffd"},
      {"\xc3", u"\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::u16string wide;
    EXPECT_FALSE(tilekit::utf16_from_utf8(c.text, wide));
    EXPECT_TRUE(tilekit::utf16_for_display(c.text) == c.shown);
  }
  // A pair spelt as two surrogates would be a second form of U+10000: refused, shown as the pair.
  std::u16string wide;
  EXPECT_FALSE(tilekit::utf16_from_utf8("\xed\xa0\x80\xed\xb0\x80", wide));
  EXPECT_TRUE(tilekit::utf16_for_display("\xed\xa0\x80\xed\xb0\x80") == u"\U00010000");
}

// A path that is no 8-bit form cannot be opened (on POSIX any bytes are a name, and this one does
// not exist); it is refused, never opened under a guessed name.
TEST(WideText, APathThatIsNoEightBitFormIsNotOpened) {
  const ts::TempDir dir;
  const std::string path = (dir.path() / "x").string() + "\xff.bmp";
  errno = 0;
  EXPECT_EQ(tilekit::platform::open_file(path.c_str(), tilekit::read_flags, 0), -1);
#ifdef _WIN32
  EXPECT_EQ(errno, EINVAL);
#else
  EXPECT_EQ(errno, ENOENT);
#endif
}

// ---------------------------------------------------------------------------------------------
// Runs on names in several scripts.

// The filesystem path of a UTF-8 name (a narrow string is read in the system's code page on
// Windows).
fs::path utf8_path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

// Names of the regular files under `directory`, relative to it, in UTF-8, sorted.
std::vector<std::string> files_under(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    const std::u8string name = entry.path().lexically_relative(directory).generic_u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void put_file(const fs::path& root, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path path = root / utf8_path(name);
  fs::create_directories(path.parent_path());
  ts::write_file(path, bytes);
}

// One layer of 2 x 1 cells naming tiles (0, 0) and (1, 0) of a 64 x 32 atlas of bordered tiles.
std::vector<std::uint8_t> layer_table() { return ts::encode_layer_table({{0, 0, 2, 1, {0, 0, 1, 0}}}); }

// A base grid of 2 x 1 cells naming tile (1, 0) of the first 32 x 16 atlas and tile (0, 1), the
// first of the second atlas; no patches.
std::vector<std::uint8_t> grid_map() { return ts::encode_grid_map({{0, 0, 2, 1, {1, 0, 0, 1}}}); }

struct NamedRun {
  const char* label;
  bool second_program;                // tilejoin2 instead of tilejoin
  std::vector<std::string> inputs;    // atlas and layer table, or first, second and grid map
  std::vector<std::string> extra;     // arguments after the inputs
  std::vector<std::string> pictures;  // the files the run leaves (pictures and kept inputs)
};

// The same run with the names `ascii` and `named`: the named one must leave the same pictures,
// byte for byte, under their names.
void expect_same_run(const NamedRun& ascii, const NamedRun& named) {
  SCOPED_TRACE(named.label);
  const ts::TempDir reference_dir;
  const ts::TempDir named_dir;
  std::vector<std::vector<std::uint8_t>> contents;
  if (named.second_program) {
    contents = {ts::make_atlas(32, 16), ts::make_atlas(32, 32), grid_map()};
  } else {
    contents = {ts::make_atlas(64, 32), layer_table()};
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    put_file(reference_dir.path(), ascii.inputs[i], contents[i]);
    put_file(named_dir.path(), named.inputs[i], contents[i]);
  }
  const std::string program = named.second_program ? ts::tilejoin2_exe() : ts::tilejoin_exe();
  std::vector<std::string> args = ascii.inputs;
  args.insert(args.end(), ascii.extra.begin(), ascii.extra.end());
  ts::expect_clean_exit(ts::run_program(program, args, reference_dir.path()));
  args = named.inputs;
  args.insert(args.end(), named.extra.begin(), named.extra.end());
  ts::expect_clean_exit(ts::run_program(program, args, named_dir.path()));

  ASSERT_EQ(files_under(reference_dir.path()), ascii.pictures);
  ASSERT_EQ(files_under(named_dir.path()), named.pictures);
  for (std::size_t i = 0; i < named.pictures.size(); ++i) {
    SCOPED_TRACE(named.pictures[i]);
    EXPECT_EQ(ts::read_file(named_dir.path() / utf8_path(named.pictures[i])),
              ts::read_file(reference_dir.path() / utf8_path(ascii.pictures[i])));
  }
}

TEST(NamesInAnyScript, InputsAreReadAndDeletedUnderTheirNames) {
  expect_same_run({"tilejoin", false, {"atlas.bmp", "c/layers.dat"}, {},
                   {"atlas+000.bmp", "atlas.bmp", "c/layers.dat"}},
                  {"a layer table in a Cyrillic directory", false, {"atlas.bmp", "Карта/слои.dat"}, {},
                   {"atlas+000.bmp", "atlas.bmp", "Карта/слои.dat"}});
  // -cleanup deletes the very files it read, and the pictures beside the ASCII grid map stay.
  expect_same_run({"tilejoin2", true, {"a/first.bmp", "second.bmp", "grid.dat"}, {"-cleanup"}, {"grid+000.bmp"}},
                  {"atlases in Cyrillic, Japanese and accented names", true,
                   {"Карта/первый.bmp", "地図.bmp", "grid.dat"}, {"-cleanup"}, {"grid+000.bmp"}});
}

TEST(NamesInAnyScript, PicturesAreNamedAfterTheirInputs) {
  expect_same_run({"tilejoin", false, {"atlas.bmp", "a/layers.dat"}, {"0"},
                   {"a/layers.dat", "atlas+000.bmp", "atlas.bmp"}},
                  {"a Japanese atlas name", false, {"地図.bmp", "ñ/été.dat"}, {"0"},
                   {"ñ/été.dat", "地図+000.bmp", "地図.bmp"}});
  expect_same_run({"tilejoin2", true, {"first.bmp", "second.bmp", "c/grid.dat"}, {"-cleanup"}, {"c/grid+000.bmp"}},
                  {"a grid map in a Cyrillic directory", true, {"первый.bmp", "второй.bmp", "Карта/été.dat"},
                   {"-cleanup"}, {"Карта/été+000.bmp"}});
}

// Messages name the files as the user spelt them: UTF-8 into a pipe or file.
TEST(NamesInAnyScript, MessagesShowTheNamesAsSpelt) {
  const ts::TempDir dir;
  put_file(dir.path(), "ñ/été.dat", layer_table());
  put_file(dir.path(), "ñ/court.dat", {1, 0, 0});
  ts::expect_refusal(ts::run_program(ts::tilejoin_exe(), {"無い/地図.bmp", "ñ/été.dat"}, dir.path()),
                     "Could not open 無い/地図.bmp (" + tilekit::platform::error_text(ENOENT) + ")\n");
  ts::expect_refusal(ts::run_program(ts::tilejoin_exe(), {"地図.bmp", "ñ/court.dat"}, dir.path()),
                     "ñ/court.dat: Invalid layer table (3 bytes cannot hold the header and 1 layer record)\n");
  put_file(dir.path(), "Ελλάδα/χάρτης.dat", {1, 0, 0});
  ts::expect_refusal(ts::run_program(ts::tilejoin2_exe(), {"auto", "auto", "Ελλάδα/χάρτης.dat"}, dir.path()),
                     "Ελλάδα/χάρτης.dat: Invalid grid map (3 bytes cannot hold the base grid size)\n");
}

#ifdef _WIN32
// The first line of a console screen buffer, without the blanks that fill it out.
std::wstring first_console_line(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(screen, &info) == 0) return L"(no screen buffer information)";
  std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
  DWORD read = 0;
  ::ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()), COORD{0, 0}, &read);
  line.resize(read);
  line.erase(line.find_last_not_of(L' ') + 1);
  return line;
}

// A console shows the names in their own script, whatever its code page: the program writes on a
// console screen buffer as its standard error stream, which is read back character by character.
// (Cyrillic and accented letters take one cell each, so the line reads back as written.)
TEST(NamesInAnyScript, AConsoleShowsTheNamesAsSpelt) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto make_screen = [&] {
    return ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       CONSOLE_TEXTMODE_BUFFER, nullptr);
  };
  HANDLE screen = make_screen();
  // A process without a console of its own, or attached to one that has no screen buffers (Wine's
  // console on a Unix terminal), gets a new one.
  if (screen == INVALID_HANDLE_VALUE) {
    ::FreeConsole();
    if (::AllocConsole() != 0) screen = make_screen();
  }
  if (screen == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console (Windows error " << ::GetLastError() << ")";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(screen, &info) == 0) {
    // Wine without a display makes consoles whose screen buffers cannot be read back.
    const DWORD error = ::GetLastError();
    ::CloseHandle(screen);
    GTEST_SKIP() << "the console's screen buffer cannot be read (Windows error " << error << ")";
  }

  const ts::TempDir dir;
  const std::wstring program = fs::path(ts::tilejoin_exe()).wstring();
  const std::wstring table = L"\u041a\u0430\u0440\u0442\u0430/\u00e9t\u00e9.map";  // Карта/été.map
  std::wstring command_line = L"tilejoin.exe atlas.bmp " + table;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = screen;
  startup.hStdOutput = screen;
  startup.hStdError = screen;
  PROCESS_INFORMATION child{};
  const bool started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.path().c_str(), &startup, &child) != 0;
  ASSERT_TRUE(started) << "cannot run " << ts::tilejoin_exe() << " (Windows error " << ::GetLastError() << ")";
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_EQ(first_console_line(screen), L"Could not open " + table + L" (No such file or directory)");
  ::CloseHandle(screen);
}
#endif

// ---------------------------------------------------------------------------------------------
// Names holding control bytes.

// Windows file names cannot hold bytes below 0x20, so opening one fails there with EINVAL
// instead; the message is the same one line.
std::string missing_text([[maybe_unused]] const std::string& name) {
#ifdef _WIN32
  const int error = name.find_first_of("\t\n\r") == std::string::npos ? ENOENT : EINVAL;
#else
  const int error = ENOENT;
#endif
  return tilekit::platform::error_text(error);
}

TEST(ControlBytesInNames, AreShownEscapedInOneLine) {
  const ts::TempDir dir;
  put_file(dir.path(), "atlas.bmp", ts::make_atlas(64, 32));
  struct Case {
    std::string table;
    std::string shown;
  };
  const Case cases[] = {
      {"line\nbreak.map", "line\\x0abreak.map"},
      {"tab\there\r.map", "tab\\x09here\\x0d.map"},
      {"delete\x7f.map", "delete\\x7f.map"},
      {"sub\\x41.map", "sub\\x41.map"},  // a backslash is written as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ts::expect_refusal(ts::run_program(ts::tilejoin_exe(), {"atlas.bmp", c.table}, dir.path()),
                       "Could not open " + c.shown + " (" + missing_text(c.table) + ")\n");
  }
#ifndef _WIN32
  // Every message names the file the same way, not only the open failure.
  put_file(dir.path(), "short\n.map", {1, 0, 0});
  ts::expect_refusal(ts::run_program(ts::tilejoin_exe(), {"atlas.bmp", "short\n.map"}, dir.path()),
                     "short\\x0a.map: Invalid layer table (3 bytes cannot hold the header and 1 layer record)\n");
  put_file(dir.path(), "grid\t.dat", grid_map());
  ts::expect_refusal(ts::run_program(ts::tilejoin2_exe(), {"first\n.bmp", "second.bmp", "grid\t.dat"}, dir.path()),
                     "Could not open first\\x0a.bmp (No such file or directory)\n");
#endif
}

// The usage lines show the program name as invoked, escaped as the names in messages are. POSIX
// names it through a link named with a newline; Windows file names cannot hold one, so there a
// copy of the program named with the byte 0x7F.
TEST(ControlBytesInNames, TheProgramNameInTheUsageLinesIsEscaped) {
  const ts::TempDir dir;
  struct Case {
    std::string program;
    std::string banner;
    std::string usage_auto;
    std::string usage_named;
  };
  const Case cases[] = {
      {ts::tilejoin_exe(), "tilejoin v1.0 by korvath", " <input.bmp> auto [merge index1] [merge index2] ...",
       " <input.bmp> <input> [merge index1] [merge index2] ..."},
      {ts::tilejoin2_exe(), "tilejoin2 v1.0 by korvath",
       " auto auto <input> [-cleanup] [merge index1] [merge index2] ...",
       " <input1.bmp> <input2.bmp> <input> [-cleanup] [merge index1] [merge index2] ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner);
    const std::string directory = dir.path().string();
#ifdef _WIN32
    const std::string name = "tile\x7fjoin.exe";
    const std::string shown = directory + "\\tile\\x7fjoin.exe";
    fs::copy_file(c.program, dir.path() / utf8_path(name), fs::copy_options::overwrite_existing);
    const std::string invoked = directory + "\\" + name;
#else
    const std::string name = "tile\njoin\x7f";
    const std::string shown = directory + "/tile\\x0ajoin\\x7f";
    fs::remove(dir.path() / name);
    fs::create_symlink(c.program, dir.path() / name);
    const std::string invoked = directory + "/" + name;
#endif
    ts::expect_refusal(ts::run_program(invoked, {"one"}, dir.path()),
                       c.banner + "\n\nusage: " + shown + c.usage_auto + "\n\nusage: " + shown + c.usage_named + "\n");
  }
}

}  // namespace
