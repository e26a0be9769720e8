// Windows only: what tilebatch shows on a console. Each run writes on a new screen buffer of this
// process's console, which is read back character by character. The test needs a console of its
// own: under Wine it runs through `cmake/wine-run --terminal`, whose pseudo-terminal gives it one
// (a Wine process on pipes has only a console whose buffers cannot be read); without one it exits
// with 77, which CTest counts as skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilekit/platform/wide_text.h"
#include "tilekit/platform/windows_api.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

// The mode of a classic console's screen buffer: no virtual terminal processing.
constexpr DWORD classic_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;

struct ConsoleRun {
  DWORD exit_code = 0;
  std::vector<std::wstring> rows;  // the rows written, without the blanks that fill them out
  DWORD mode_after = 0;            // the screen buffer's mode after the run
};

std::wstring wide(const std::string& text) {
  std::u16string units;
  EXPECT_TRUE(tilekit::utf16_from_utf8(text, units));
  return std::wstring(units.begin(), units.end());
}

std::vector<std::wstring> rows_of(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::vector<std::wstring> rows;
  if (::GetConsoleScreenBufferInfo(screen, &info) == 0) return rows;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
    row.resize(read);
    row.erase(row.find_last_not_of(L' ') + 1);
    rows.push_back(row);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Runs tilebatch in `cwd` with a new screen buffer in the classic mode as its standard output and
// error. With `write_only`, its standard error is a handle to that buffer that may write but not
// read the console's mode.
ConsoleRun run_on_console(const std::vector<std::string>& args, const fs::path& cwd, bool write_only = false) {
  ConsoleRun run;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE screen = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    &inheritable, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "no screen buffer (Windows error " << ::GetLastError() << ")";
    return run;
  }
  ::SetConsoleMode(screen, classic_mode);
  // Rows wider than the window, so that no line of a run wraps; the bar keeps to the window.
  ::SetConsoleScreenBufferSize(screen, COORD{400, 200});
  HANDLE error_stream = screen;
  if (write_only) {
    ::DuplicateHandle(::GetCurrentProcess(), screen, ::GetCurrentProcess(), &error_stream, GENERIC_WRITE, TRUE, 0);
  }
  // The arguments of these tests hold no blanks or quotes.
  std::string command_line = "tilebatch.exe";
  for (const std::string& arg : args) command_line += " " + arg;
  std::wstring wide_command_line = wide(command_line);
  const std::wstring program = wide(TILEBATCH_EXE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = screen;
  startup.hStdError = error_stream;
  PROCESS_INFORMATION child{};
  // As the other tests do: Wine now and then fails a start with ERROR_INTERNAL_ERROR.
  const std::uint32_t error = ts::start_retrying(TILEBATCH_EXE, ERROR_INTERNAL_ERROR, 4, [&]() -> std::uint32_t {
    return ::CreateProcessW(program.c_str(), wide_command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(),
                            &startup, &child) != 0
               ? 0
               : static_cast<std::uint32_t>(::GetLastError());
  });
  if (error == 0) {
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::GetExitCodeProcess(child.hProcess, &run.exit_code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
  } else {
    ADD_FAILURE() << "cannot run " << TILEBATCH_EXE << " (Windows error " << error << ")";
  }
  run.rows = rows_of(screen);
  ::GetConsoleMode(screen, &run.mode_after);
  if (error_stream != screen) ::CloseHandle(error_stream);
  ::CloseHandle(screen);
  return run;
}

bool starts_with(const std::wstring& text, const std::wstring& start) { return text.rfind(start, 0) == 0; }
bool contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

std::string rows_text(const std::vector<std::wstring>& rows) {
  std::string text;
  for (const std::wstring& row : rows) text += tilekit::utf8_from_utf16(std::u16string(row.begin(), row.end())) + "\n";
  return text;
}

// A tilejoin map 00041.bmp with its layer table 00042 in `folder` (UTF-8); a table too short for
// its header when `broken`.
void put_map(const fs::path& dir, const std::string& folder, bool broken) {
  const fs::path at = dir / fs::path(std::u8string(folder.begin(), folder.end()));
  fs::create_directories(at);
  ts::write_file(at / "00041.bmp", ts::make_atlas(64, 32));
  ts::write_file(at / "00042", broken ? std::vector<std::uint8_t>{1, 0, 0}
                                      : ts::encode_layer_table({{0, 0, 2, 1, {0, 0, 1, 0}}}));
}

// Cyrillic and accented letters take one cell each, so the rows read back as written.
const std::string named_folder = "\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0/\xc3\xa9t\xc3\xa9";  // Карта/été

// The dry run's list goes to standard output; on a console its names show as spelt.
TEST(TilebatchConsole, TheDryRunListShowsNamesAsSpelt) {
  const ts::TempDir dir;
  put_map(dir.path(), named_folder, false);
  const ConsoleRun run = run_on_console({"tilejoin", "-n", named_folder}, dir.path());
  EXPECT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.rows.size(), 1u) << rows_text(run.rows);
  // The tab between the fields shows as blanks.
  EXPECT_TRUE(starts_with(run.rows[0], wide(named_folder + "/00041.bmp "))) << rows_text(run.rows);
  EXPECT_TRUE(run.rows[0].ends_with(L" " + wide(named_folder + "/00042"))) << rows_text(run.rows);
}

// The option parser's messages show the names as spelt.
TEST(TilebatchConsole, TheParsersMessagesShowNamesAsSpelt) {
  const ts::TempDir dir;
  const std::string option = "--" + named_folder.substr(0, named_folder.find('/'));
  const ConsoleRun unexpected = run_on_console({"tilejoin", option, "."}, dir.path());
  EXPECT_EQ(unexpected.exit_code, 2u);
  ASSERT_FALSE(unexpected.rows.empty());
  EXPECT_TRUE(contains(unexpected.rows[0], wide(option))) << rows_text(unexpected.rows);
}

// A failed map's line shows its names as spelt (with -q only as it fails, not again after a
// summary).
TEST(TilebatchConsole, FailureLinesShowNamesAsSpelt) {
  const ts::TempDir dir;
  put_map(dir.path(), named_folder, true);
  const ConsoleRun run = run_on_console({"tilejoin", "-q", named_folder}, dir.path());
  EXPECT_EQ(run.exit_code, 1u);
  int failure_lines = 0;
  for (const std::wstring& row : run.rows) failure_lines += contains(row, wide(named_folder + "/00042: Invalid layer table"));
  EXPECT_EQ(failure_lines, 1) << rows_text(run.rows);
}

// Wine's own library exports wine_get_version; Windows' has no such function.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// On a classic console the bar is drawn with the console's virtual terminal processing turned
// on, so that its escape sequences move the cursor instead of showing; the console is left in
// the mode it had.
TEST(TilebatchConsole, TheProgressBarTurnsOnEscapeSequencesAndRestoresTheMode) {
  const ts::TempDir dir;
  put_map(dir.path(), "maps", false);
  const ConsoleRun run = run_on_console({"tilejoin", "maps"}, dir.path());
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.mode_after, classic_mode);
  ASSERT_GE(run.rows.size(), 2u) << rows_text(run.rows);
  EXPECT_TRUE(starts_with(run.rows.back(), L"tilebatch: 1 map converted")) << rows_text(run.rows);
  if (under_wine()) {
    GTEST_SKIP() << "Wine's console keeps escape sequences as characters even with virtual terminal processing on";
  }
  EXPECT_TRUE(starts_with(run.rows[run.rows.size() - 2], L"[")) << rows_text(run.rows);
  for (const std::wstring& row : run.rows) EXPECT_FALSE(contains(row, L"\x1b")) << rows_text(run.rows);
}

// Where the console's mode cannot be read or changed, no bar is drawn: its escape sequences
// would show as characters.
TEST(TilebatchConsole, NoBarWhereEscapeSequencesCannotBeTurnedOn) {
  const ts::TempDir dir;
  put_map(dir.path(), "maps", false);
  const ConsoleRun run = run_on_console({"tilejoin", "maps"}, dir.path(), true);
  EXPECT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.rows.size(), 1u) << rows_text(run.rows);
  EXPECT_TRUE(starts_with(run.rows[0], L"tilebatch: 1 map converted")) << rows_text(run.rows);
}

}  // namespace

int main(int argc, char** argv) {
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) == 0) {
    std::fprintf(stderr, "console_test: skipped, standard error is no console (run it on a terminal)\n");
    return 77;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
