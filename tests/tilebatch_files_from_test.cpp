// End-to-end tests of the jobs that tilebatch takes from outside its path arguments: --shard auto
// from a Slurm job array's variables, and --files-from, a list of jobs one a line as -n prints
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::contains;
using testing_support::files_below;
using testing_support::lines_of;
using testing_support::numbered;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tilebatch;
using testing_support::two_layer_table;
using testing_support::write_file;

// Copies the text byte for byte: a zero byte or a byte above 0x7F goes through unchanged, and
// neither a newline nor a terminator is added, so a list ends just as its literal does.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A tilejoin map: the atlas at `atlas` and, unless `table` is empty, its layer table there.
void add_tilejoin_map(const fs::path& atlas, const fs::path& table) {
  // A folder that exists already is no error here, so several maps can go into one folder, and the
  // table may lie in a folder other than the atlas's.
  fs::create_directories(atlas.parent_path());
  write_file(atlas, testing_support::make_atlas(2 * 32, 32));
  if (!table.empty()) {
    fs::create_directories(table.parent_path());
    write_file(table, two_layer_table());
  }
}

// A tilejoin map numbered n in `dir`, with its layer table n + 1 beside it.
void add_numbered_map(const fs::path& dir, long n) { add_tilejoin_map(dir / numbered(n, ".bmp"), dir / numbered(n + 1, "")); }

// The dry run's lines of the arguments, sorted; a failure unless tilebatch exits with 0.
std::vector<std::string> listed_jobs(const std::vector<std::string>& args, const fs::path& cwd) {
  // The command and -n come first, so `args` holds what follows them, such as {"--files-from",
  // "list"}. The list is for tilejoin alone; tests of tilejoin2 call tilebatch themselves.
  std::vector<std::string> full{"tilejoin", "-n"};
  full.insert(full.end(), args.begin(), args.end());
  const RunResult result = tilebatch(full, cwd);
  // EXPECT rather than ASSERT, which would need a function returning void: after a failure the
  // lines go back anyway and the caller's comparison reports them as well.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  // The order is that of bytes, and the tests' expected lists have to be written in it:
  // d/00041.dat, then d/atlas.BMP, then d/x+000.bmp, since digits come before letters.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// FNV-1a, 64 bits, computed here as its definition gives it.
std::uint64_t fnv1a(const std::string& text) {
  // The offset basis, which is also the hash of an empty text.
  std::uint64_t hash = 14695981039346656037u;
  // The xor comes before the multiplication, which is what sets FNV-1a apart from FNV-1. Without
  // the cast a byte such as 0xE9 would be sign-extended where char is signed, and the xor would
  // flip the upper 56 bits too. The product wraps modulo 2^64, as unsigned arithmetic does.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return hash;
}

#ifndef _WIN32
// Runs tilebatch with `input` (a file in cwd) as its standard input.
RunResult tilebatch_reading(const std::string& input, const std::vector<std::string>& args, const fs::path& cwd) {
  // The first argument after the command string becomes $0 and the rest $@, so the program and its
  // arguments reach exec as separate words and need no quoting of their own. exec puts tilebatch
  // in the shell's place, so the exit code is its own. `input` is pasted into the command as it is
  // and has to be a plain name, such as "list".
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" < " + input, TILEBATCH_EXE};
  shell.insert(shell.end(), args.begin(), args.end());
  return testing_support::run_program("/bin/sh", shell, cwd);
}
#endif

// ---------------------------------------------------------------------------------------------
// --shard auto.

constexpr const char* array_variables[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                                           "SLURM_ARRAY_TASK_COUNT"};

// Changes the environment of the test process itself; a program started afterwards inherits it.
void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so there a variable that is set but empty
  // cannot be had from this function.
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    // The 1 has a value that is there already replaced; with 0 it would stay.
    setenv(name, value, 1);
  }
#endif
}

// Sets the array's variables (nullptr: unset) while it lives, which the programs it starts
// inherit; unsets them all when it goes, as the test found them or not.
class ArrayVariables {
 public:
  // `values` needs four entries in the order of array_variables: ID, MIN, MAX, COUNT. The index is
  // not checked.
  explicit ArrayVariables(const std::vector<const char*>& values) {
    for (std::size_t i = 0; i < 4; ++i) set_variable(array_variables[i], values[i]);
  }
  ~ArrayVariables() {
    // Without this a later tilebatch run of the same process would still see the array of the case
    // before.
    for (const char* name : array_variables) set_variable(name, nullptr);
  }
  // A copy would unset the variables at its own end while the first object still counts on them.
  ArrayVariables(const ArrayVariables&) = delete;
  ArrayVariables& operator=(const ArrayVariables&) = delete;
};

// One of `share` and `message` is nullptr in each case: `share` decides which half of the loop
// below runs, and the other half would build a string from a null pointer.
struct AutoCase {
  std::vector<const char*> values;  // ID, MIN, MAX, COUNT; nullptr: unset
  const char* share;                // the --shard K/N it stands for, or nullptr when refused
  const char* message;              // the refusal's first line
};

TEST(TilebatchShardAuto, TakesTheShareOfASlurmArrayTaskAndRefusesAnyOtherArray) {
  TempDir dir;
  // Fourteen maps, 1, 4, ... 40. Each takes the numbers n and n + 1, so steps of 3 keep one map's
  // table from touching the next map. They are enough for the shares of 4 to hold different jobs.
  for (long n = 1; n <= 40; n += 3) add_numbered_map(dir / "d", n);
  // An accepted task stands for share ID - MIN + 1 of COUNT: 7 in 5 to 8 is 7 - 5 + 1 = 3, so 3/4.
  // "011" is read as decimal 11, so in 10 to 12 it is 2/3; read as octal it would be 9, below MIN.
  // A refusal repeats the four variables as they were read, an unset one as "unset".
  const std::vector<AutoCase> cases = {
      {{"0", "0", "3", "4"}, "1/4", nullptr},
      {{"3", "0", "3", "4"}, "4/4", nullptr},
      {{"7", "5", "8", "4"}, "3/4", nullptr},
      {{"1", "1", "1", "1"}, "1/1", nullptr},
      {{"011", "10", "12", "3"}, "2/3", nullptr},
      {{nullptr, nullptr, nullptr, nullptr}, nullptr,
       "--shard: auto takes the share from a Slurm job array, but none of SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN, "
       "SLURM_ARRAY_TASK_MAX and SLURM_ARRAY_TASK_COUNT is set"},
      // --array=1,3,4: three tasks from 1 to 4, so share 2 of 4 would never run.
      {{"3", "1", "4", "3"}, nullptr,
       "--shard: auto needs a job array of every index from _MIN to _MAX (_COUNT = _MAX - _MIN + 1), or a share would "
       "not run (read: SLURM_ARRAY_TASK_ID=3, SLURM_ARRAY_TASK_MIN=1, SLURM_ARRAY_TASK_MAX=4, "
       "SLURM_ARRAY_TASK_COUNT=3); give --shard K/N"},
      {{"3", nullptr, nullptr, nullptr}, nullptr,
       "--shard: auto needs all four of SLURM_ARRAY_TASK_ID, _MIN, _MAX and _COUNT (read: SLURM_ARRAY_TASK_ID=3, "
       "SLURM_ARRAY_TASK_MIN unset, SLURM_ARRAY_TASK_MAX unset, SLURM_ARRAY_TASK_COUNT unset)"},
      {{"2", "1", "4", nullptr}, nullptr,
       "--shard: auto needs all four of SLURM_ARRAY_TASK_ID, _MIN, _MAX and _COUNT (read: SLURM_ARRAY_TASK_ID=2, "
       "SLURM_ARRAY_TASK_MIN=1, SLURM_ARRAY_TASK_MAX=4, SLURM_ARRAY_TASK_COUNT unset)"},
      {{"+2", "1", "4", "4"}, nullptr,
       "--shard: auto needs decimal numbers up to 4294967295 (read: SLURM_ARRAY_TASK_ID=+2, SLURM_ARRAY_TASK_MIN=1, "
       "SLURM_ARRAY_TASK_MAX=4, SLURM_ARRAY_TASK_COUNT=4)"},
      {{"2", "1", "0x4", "4"}, nullptr,
       "--shard: auto needs decimal numbers up to 4294967295 (read: SLURM_ARRAY_TASK_ID=2, SLURM_ARRAY_TASK_MIN=1, "
       "SLURM_ARRAY_TASK_MAX=0x4, SLURM_ARRAY_TASK_COUNT=4)"},
      {{"5", "1", "4", "4"}, nullptr,
       "--shard: auto needs SLURM_ARRAY_TASK_ID from _MIN to _MAX (read: SLURM_ARRAY_TASK_ID=5, "
       "SLURM_ARRAY_TASK_MIN=1, SLURM_ARRAY_TASK_MAX=4, SLURM_ARRAY_TASK_COUNT=4)"},
      // 4294967296 shares would not fit the count of shares.
      {{"0", "0", "4294967295", "4294967295"}, nullptr,
       "--shard: auto needs a job array of every index from _MIN to _MAX (_COUNT = _MAX - _MIN + 1), or a share would "
       "not run (read: SLURM_ARRAY_TASK_ID=0, SLURM_ARRAY_TASK_MIN=0, SLURM_ARRAY_TASK_MAX=4294967295, "
       "SLURM_ARRAY_TASK_COUNT=4294967295); give --shard K/N"},
  };
  // Holds the whole output of the accepted cases of 4 shares; equal outputs fall together, which
  // the count after the loop shows.
  std::set<std::string> seen_shares;
  for (const AutoCase& c : cases) {
    const std::string shown = std::string(c.share != nullptr ? c.share : c.message);
    // Declared outside the block below so that it outlives the variables set there.
    RunResult result;
    {
      // Set for this one run: they are gone again before listed_jobs makes the run to compare
      // with, which therefore depends on its explicit K/N alone.
      const ArrayVariables variables(c.values);
      result = tilebatch({"tilejoin", "-n", "--shard", "auto", "d"}, dir.path());
    }
    // A refusal is a usage error: exit code 2, nothing on standard output, and two lines of
    // message. The continue keeps a null `share` away from the comparison that follows.
    if (c.share == nullptr) {
      EXPECT_EQ(result.exit_code, 2) << shown << "\n" << result.err;
      EXPECT_EQ(result.out, "") << shown;
      EXPECT_EQ(lines_of(result.err), (std::vector<std::string>{c.message, "Run with --help for more information."}))
          << shown;
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << shown << "\n" << result.err;
    // The same folder with the share written out. Both lists are sorted, so what is compared is
    // which jobs a share holds and not their order.
    const std::vector<std::string> expected = listed_jobs({"--shard", c.share, "d"}, dir.path());
    std::vector<std::string> lines = lines_of(result.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected) << shown;
    // Drops "K/" of a one-digit K, so "3/4" leaves "4". The cases 1/1 and 2/3 stay out; 1/4, 4/4
    // and 3/4 go in.
    if (std::string(c.share).substr(2) == "4") seen_shares.insert(result.out);
  }
  // The three shares of 4 above differ: each took its own.
  EXPECT_EQ(seen_shares.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// --files-from: what a line names.

TEST(TilebatchFilesFrom, AMapAloneFindsItsPartnersAndNamedPartnersAreTakenAsNamed) {
  TempDir dir;
  add_numbered_map(dir / "d", 41);
  add_tilejoin_map(dir / "e" / "title.bmp", dir / "tables" / "t");
  // The first line names a map alone, whose table is found by its number, 41 + 1. The second has a
  // name without a number and a table in another folder, so its table has to be named, after a
  // tab.
  write_file(dir / "list", bytes_of("d/00041.bmp\ne/title.bmp\ttables/t\n"));
  EXPECT_EQ(listed_jobs({"--files-from", "list"}, dir.path()),
            (std::vector<std::string>{"d/00041.bmp\td/00042", "e/title.bmp\ttables/t"}));
  // The dry run shows what was understood, this run that it works: two pictures a map, written
  // beside the map even when its table lies elsewhere.
  const RunResult run = tilebatch({"tilejoin", "--files-from", "list"}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* picture : {"d/00041+000.bmp", "d/00041+001.bmp", "e/title+000.bmp", "e/title+001.bmp"}) {
    EXPECT_TRUE(fs::exists(dir / picture)) << picture;
  }
}

// The examples' atlas, whose table is named atlas.map, and a grid map with atlases of any name:
// the same pictures as the programs write from the same names.
TEST(TilebatchFilesFrom, ListedMapsWriteThePicturesOfTheProgramsRunOnTheSameFiles) {
  // The two orders differ for tilejoin2: a list's line starts with the map, while the program
  // takes the two atlases first and the grid map last.
  struct Case {
    const char* program;
    std::vector<std::string> files;      // the map, then its partners, as listed
    std::vector<std::string> arguments;  // the program's arguments for the same job
  };
  TempDir source;
  const fs::path examples = EXAMPLES_DIR;
  const std::vector<Case> cases = {
      {"tilejoin", {"atlas.bmp", "atlas.map"}, {"atlas.bmp", "atlas.map"}},
      {"tilejoin2", {"grid", "first.bmp", "second.bmp"}, {"first.bmp", "second.bmp", "grid"}},
  };
  for (const Case& c : cases) {
    // Fresh folders for both ways in each case, filled with the same files under the same names,
    // so that the trees can be compared whole.
    TempDir by_program;
    TempDir by_batch;
    for (const fs::path& dir : {by_program.path(), by_batch.path()}) {
      if (std::string(c.program) == "tilejoin") {
        fs::copy_file(examples / "atlas.bmp", dir / "atlas.bmp");
        fs::copy_file(examples / "atlas.map", dir / "atlas.map");
      } else {
        // The copies lose their numbers, so no partner can be found by counting: the line's fields
        // alone tell which atlas is the first and which the second.
        fs::copy_file(examples / "00101.bmp", dir / "first.bmp");
        fs::copy_file(examples / "00102.bmp", dir / "second.bmp");
        fs::copy_file(examples / "00103.dat", dir / "grid");
      }
    }
    const std::string program = std::string(c.program) == "tilejoin" ? testing_support::tilejoin_exe()
                                                                      : testing_support::tilejoin2_exe();
    testing_support::expect_clean_exit(testing_support::run_program(program, c.arguments, by_program.path()));
    std::string line;
    // Joins the names with tabs, as in "grid\tfirst.bmp\tsecond.bmp".
    for (const std::string& file : c.files) line += (line.empty() ? "" : "\t") + file;
    write_file(by_batch / "list", bytes_of(line + "\n"));
    const RunResult result = tilebatch({c.program, "--files-from", "list"}, by_batch.path());
    EXPECT_EQ(result.exit_code, 0) << c.program << "\n" << result.err;
    // The list exists on the batch side alone and would make the two trees differ.
    fs::remove(by_batch / "list");
    const std::vector<std::string> pictures = files_below(by_program.path());
    EXPECT_EQ(files_below(by_batch.path()), pictures) << c.program;
    // Both trees hold the inputs too, so a count above that of the inputs means that something was
    // written. Without this, two runs that wrote nothing would pass as equal.
    EXPECT_GT(pictures.size(), c.files.size()) << c.program << ": the program wrote pictures";
    // The names include the inputs, so this also shows that neither way changed them.
    for (const std::string& name : pictures) {
      EXPECT_EQ(read_file(by_batch / name), read_file(by_program / name)) << c.program << ": " << name;
    }
  }
}

#ifndef _WIN32
// Names with a tab, a newline and a backslash (which Windows cannot hold), and a byte outside UTF-8.
TEST(TilebatchFilesFrom, TheDryRunsLinesReadBackAsTheSameJobs) {
  TempDir dir;
  const std::vector<std::string> folders{"a\tb", "new\nline", "back\\slash", "caf\xe9"};
  for (const std::string& folder : folders) add_numbered_map(dir / folder, 41);
  std::vector<std::string> args{"tilejoin", "-n"};
  args.insert(args.end(), folders.begin(), folders.end());
  // Run directly and not through listed_jobs, because the output is needed as it came: it becomes
  // the plan, and its order is compared below.
  const RunResult first = tilebatch(args, dir.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // One line a job, although one folder's name holds a newline; written bare, it would have made a
  // line more.
  ASSERT_EQ(lines_of(first.out).size(), folders.size());
  // A tab inside a name is the two characters \t, while the tab between the fields is a real one,
  // so a line can be split before its escapes are read.
  EXPECT_TRUE(contains(first.out, "a\\tb/00041.bmp\ta\\tb/00042\n")) << first.out;
  write_file(dir / "plan", bytes_of(first.out));
  const RunResult again = tilebatch({"tilejoin", "-n", "--files-from", "plan"}, dir.path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Byte for byte and in the same order, so a plan can be listed again and again without changing.
  EXPECT_EQ(again.out, first.out);
  const RunResult run = tilebatch({"tilejoin", "--files-from", "plan"}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The folders are looked up by their raw names: the escapes have led back to the very files.
  for (const std::string& folder : folders) EXPECT_TRUE(fs::exists(dir / folder / "00041+001.bmp")) << folder;
}
#endif

// `list` is a std::string because one case holds a zero byte; `message` is the whole of standard
// error without its last newline.
struct BadListCase {
  const char* program;
  std::string list;
  std::vector<std::string> options;
  std::string message;
};

TEST(TilebatchFilesFrom, ABadLineIsRefusedWithItsNumberBeforeAnyJob) {
  // A good line before the bad one puts the latter at number 2 and gives tilebatch a job it could
  // have started too early.
  const std::string good = "d/00041.bmp\n";
  const std::string escape_rule =
      "is not as -n writes it (a backslash that starts no \\t, \\n, \\\\ or \\xHH, or a bare byte below 0x20, 0x7F or "
      "outside UTF-8)";
  // An empty line counts in the numbering: in the first case the bad line is the third. The string
  // with the zero byte is built with its length, 10, as the literal would otherwise end at d/a.
  // Escapes are read before the paths are checked, so \x2e\x2e is refused as .. below -o. That
  // rule goes by the .. itself: d/../d is refused although it leads back to d.
  const std::vector<BadListCase> cases = {
      {"tilejoin", good + "\nd/00041.bmp\td/00042\td/x\n", {},
       "tilebatch: list:3: 3 fields, but a tilejoin line holds the map alone or the map and its layer table (2 fields)"},
      {"tilejoin2", "d/00043\td/00041.bmp\n", {},
       "tilebatch: list:1: 2 fields, but a tilejoin2 line holds the map alone or the map and its two atlases (3 "
       "fields)"},
      {"tilejoin2", "d/00043\ta\tb\tc\n", {},
       "tilebatch: list:1: 4 fields, but a tilejoin2 line holds the map alone or the map and its two atlases (3 "
       "fields)"},
      {"tilejoin", good + "d/a\\qb.bmp\n", {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + "d/00041.bmp\td/\\xFF\n", {}, "tilebatch: list:2: field 2 " + escape_rule},
      {"tilejoin", good + "d/\\x4\n", {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + "d/end\\\n", {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + "d/\x01.bmp\n", {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + std::string("d/a\0b.bmp\n", 10), {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + "d/caf\xe9.bmp\n", {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + "d/a\rb.bmp\n", {}, "tilebatch: list:2: field 1 " + escape_rule},
      {"tilejoin", good + "d/00041.bmp\t\n", {}, "tilebatch: list:2: field 2 is empty"},
      {"tilejoin", good + "\td/00042\n", {}, "tilebatch: list:2: field 1 is empty"},
      {"tilejoin", good + "../00041.bmp\n", {"-o", "out"},
       "tilebatch: list:2: ../00041.bmp is absolute or climbs with .., so it has no place below -o out"},
      {"tilejoin", good + "d/../d/00041.bmp\n", {"-o", "out"},
       "tilebatch: list:2: d/../d/00041.bmp is absolute or climbs with .., so it has no place below -o out"},
      {"tilejoin", good + "d/\\x2e\\x2e/00041.bmp\n", {"-o", "out"},
       "tilebatch: list:2: d/../00041.bmp is absolute or climbs with .., so it has no place below -o out"},
      {"tilejoin", good + "d/..\n", {"-o", "out"},
       "tilebatch: list:2: d/.. is absolute or climbs with .., so it has no place below -o out"},
      {"tilejoin", "/tmp/00041.bmp\n", {"-o", "out"},
       "tilebatch: list:1: /tmp/00041.bmp is absolute or climbs with .., so it has no place below -o out"},
#ifdef _WIN32
      {"tilejoin", "C:x.bmp\n", {"-o", "out"},
       "tilebatch: list:1: C:x.bmp is absolute or climbs with .., so it has no place below -o out"},
      // A backslash of a list is escaped, as -n writes it; the message shows the path so.
      {"tilejoin", "d\\\\..\\\\00041.bmp\n", {"-o", "out"},
       "tilebatch: list:1: d\\\\..\\\\00041.bmp is absolute or climbs with .., so it has no place below -o out"},
#endif
  };
  for (const BadListCase& c : cases) {
    TempDir dir;
    add_numbered_map(dir / "d", 41);
    // Gives the tilejoin2 cases a grid map that exists, so that the number of fields is what they
    // are refused for.
    write_file(dir / "d" / "00043", testing_support::encode_grid_map({{0, 0, 1, 1, {0, 0}}}));
    write_file(dir / "list", bytes_of(c.list));
    const std::vector<std::string> before = files_below(dir.path());
    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The folder d is an argument as well and holds a job of its own, so the empty output and the
    // unchanged files below show that a bad line stops the path arguments' jobs too.
    args.insert(args.end(), {"--files-from", "list", "d"});
    const RunResult result = tilebatch(args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << c.message << "\n" << result.err;
    // The one line and nothing more: unlike a usage error, a bad list brings no hint at --help.
    EXPECT_EQ(result.err, c.message + "\n");
    EXPECT_EQ(result.out, "") << c.message;
    EXPECT_EQ(files_below(dir.path()), before) << c.message;
  }
}

TEST(TilebatchFilesFrom, AListThatCannotBeReadOrThatTheReportWouldReplaceIsRefused) {
  TempDir dir;
  add_numbered_map(dir / "d", 41);
  write_file(dir / "list", bytes_of("d/00041.bmp\n"));
  const RunResult missing = tilebatch({"tilejoin", "--files-from", "nothing"}, dir.path());
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
  EXPECT_EQ(missing.err, "tilebatch: Could not open nothing (No such file or directory)\n");
#ifndef _WIN32
  // On POSIX systems a folder can be opened for reading and the first read fails, hence "read"
  // here and "open" above. Windows fails in another way, so the case is left out there.
  const RunResult folder = tilebatch({"tilejoin", "--files-from", "d"}, dir.path());
  EXPECT_EQ(folder.exit_code, 2) << folder.err;
  EXPECT_EQ(folder.err, "tilebatch: Could not read d (Is a directory)\n");
#endif
  // ./list and list are two spellings of one file, which a comparison of the two texts would not
  // notice.
  const RunResult report = tilebatch({"tilejoin", "--report", "./list", "--files-from", "list"}, dir.path());
  EXPECT_EQ(report.exit_code, 2) << report.err;
  EXPECT_EQ(report.err, "tilebatch: The report ./list would overwrite the list list\n");
  // The refusal has to come before the report is opened for writing, which would have emptied the
  // list.
  EXPECT_EQ(read_file(dir / "list"), bytes_of("d/00041.bmp\n"));
  // No picture either, so none of the runs above started a job.
  EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"d/00041.bmp", "d/00042", "list"}));
  // Without a path or a list there is nothing to do.
  const RunResult none = tilebatch({"tilejoin", "-n"}, dir.path());
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(lines_of(none.err), (std::vector<std::string>{"tilebatch: tilejoin needs maps or directories (PATH ...), or --files-from",
                                                    "Run with --help for more information."}));
}

TEST(TilebatchFilesFrom, EmptyLinesAndCarriageReturnsArePassedOver) {
  TempDir dir;
  add_numbered_map(dir / "d", 41);
  add_numbered_map(dir / "d", 51);
  // No newline after the last line.
  write_file(dir / "list", bytes_of("\r\n\nd/00041.bmp\r\n\r\n\nd/00051.bmp\td/00052\r\n\nd/00051.bmp"));
  // The carriage return before a newline belongs to the line's end and not to the last field, or
  // the table would be d/00052 with a return after it. Map 51 is listed twice, with its table and,
  // in the unfinished last line, alone; that makes one job.
  EXPECT_EQ(listed_jobs({"--files-from", "list"}, dir.path()),
            (std::vector<std::string>{"d/00041.bmp\td/00042", "d/00051.bmp\td/00052"}));
  // An empty list holds no job.
  write_file(dir / "empty", bytes_of("\n\r\n"));
  const RunResult empty = tilebatch({"tilejoin", "--files-from", "empty"}, dir.path());
  // 1 and not 2: the list itself is in order, there is just nothing to convert in it. The text
  // after the bracket is left unchecked.
  EXPECT_EQ(empty.exit_code, 1) << empty.err;
  EXPECT_TRUE(contains(empty.err, "tilebatch: No tilejoin map in --files-from empty (")) << empty.err;
}

#ifndef _WIN32
TEST(TilebatchFilesFrom, DashReadsTheListFromStandardInput) {
  TempDir dir;
  add_numbered_map(dir / "d", 41);
  // The bad line is the second, so the message has to count lines on standard input as in a file,
  // and to call it by that name and not "-".
  write_file(dir / "list", bytes_of("d/00041.bmp\nd/00041.bmp\td/00042\td/x\n"));
  const RunResult bad = tilebatch_reading("list", {"tilejoin", "--files-from", "-"}, dir.path());
  EXPECT_EQ(bad.exit_code, 2) << bad.err;
  EXPECT_TRUE(contains(bad.err, "tilebatch: standard input:2: 3 fields")) << bad.err;
  // The same file with a good line alone, which the next run reads as its standard input.
  write_file(dir / "list", bytes_of("d/00041.bmp\n"));
  const RunResult good = tilebatch_reading("list", {"tilejoin", "--files-from", "-"}, dir.path());
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_TRUE(fs::exists(dir / "d" / "00041+001.bmp"));
}
#endif

// ---------------------------------------------------------------------------------------------
// --files-from: how listed jobs meet the other rules.

TEST(TilebatchFilesFrom, ListedJobsJoinThePathArgumentsEachMapOnce) {
  TempDir dir;
  add_numbered_map(dir / "d", 41);
  add_numbered_map(dir / "d", 51);
  add_numbered_map(dir / "e", 61);
  // The second listing of e/00061.bmp names another table, d/00052. The first listing stands, so
  // the job keeps e/00062, the table found by number.
  write_file(dir / "list", bytes_of("./d/00041.bmp\ne/00061.bmp\ne/00061.bmp\td/00052\n"));
  // ./d/00041.bmp is d/00041.bmp again, found first in d; e/00061.bmp is listed twice.
  EXPECT_EQ(listed_jobs({"d", "--files-from", "list"}, dir.path()),
            (std::vector<std::string>{"d/00041.bmp\td/00042", "d/00051.bmp\td/00052", "e/00061.bmp\te/00062"}));
  const RunResult run = tilebatch({"tilejoin", "--report", "r.json", "d", "--files-from", "list"}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Three maps from five mentions: two found in d and three lines of the list.
  EXPECT_TRUE(contains(run.err, "tilebatch: 3 maps converted, 0 up to date, 0 failed;")) << run.err;
  const std::vector<std::uint8_t> report = read_file(dir / "r.json");
  std::vector<std::string> reported;
  for (const nlohmann::json& line : testing_support::json_lines(std::string(report.begin(), report.end()))) {
    // One text a map, such as d/00041.bmp ["d/00042"]; they are sorted below because the order of
    // the report's lines is no part of this test.
    reported.push_back(line["map"].get<std::string>() + " " + line["inputs"].dump());
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"d/00041.bmp [\"d/00042\"]", "d/00051.bmp [\"d/00052\"]",
                                                "e/00061.bmp [\"e/00062\"]"}));
}

TEST(TilebatchFilesFrom, ListedMapsRunWhateverTheirNames) {
  TempDir dir;
  // Named like a picture, named by no number, and a grid-map-like name for tilejoin.
  add_tilejoin_map(dir / "d" / "x+000.bmp", dir / "d" / "t");
  add_tilejoin_map(dir / "d" / "atlas.BMP", dir / "d" / "00001");
  // The list names a table for x+000.bmp alone. The other two are found: 00042 for 00041.dat, by
  // its number, and 00001 for atlas.BMP, which has none.
  add_tilejoin_map(dir / "d" / "00041.dat", dir / "d" / "00042");
  write_file(dir / "list", bytes_of("d/x+000.bmp\td/t\nd/atlas.BMP\nd/00041.dat\n"));
  EXPECT_EQ(listed_jobs({"--files-from", "list"}, dir.path()),
            (std::vector<std::string>{"d/00041.dat\td/00042", "d/atlas.BMP\td/00001", "d/x+000.bmp\td/t"}));
  const RunResult run = tilebatch({"tilejoin", "--files-from", "list"}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The last extension goes and the picture's number is added, so x+000.bmp gives x+000+001.bmp.
  for (const char* picture : {"d/x+000+001.bmp", "d/atlas+001.bmp", "d/00041+001.bmp"}) {
    EXPECT_TRUE(fs::exists(dir / picture)) << picture;
  }
}

TEST(TilebatchFilesFrom, UnderOutputAListedMapKeepsItsPathAsWritten) {
  TempDir dir;
  add_numbered_map(dir / "a" / "b", 41);
  add_numbered_map(dir / "c", 51);
  write_file(dir / "list", bytes_of("a/b/00041.bmp\n./c/00051.bmp\n"));
  const RunResult listed = tilebatch({"tilejoin", "-o", "out", "--files-from", "list"}, dir.path());
  // The folders a/b and c are kept below out. The ./ of the second line leaves no trace in the
  // place, though it does count for a map's share, as the next test shows.
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "a" / "b" / "00041+001.bmp"));
  EXPECT_TRUE(fs::exists(dir / "out" / "c" / "00051+001.bmp"));
  // A file argument keeps only its name there.
  const RunResult argument = tilebatch({"tilejoin", "-o", "flat", "a/b/00041.bmp"}, dir.path());
  EXPECT_EQ(argument.exit_code, 0) << argument.err;
  EXPECT_TRUE(fs::exists(dir / "flat" / "00041+001.bmp"));
}

TEST(TilebatchFilesFrom, AListedMapsShareIsTheHashOfItsPathAsWritten) {
  TempDir dir;
  std::vector<std::string> maps;
  // Twenty maps. The odd n are listed as d//00001.bmp and the even ones as ./d/00004.bmp.
  for (long n = 1; n <= 60; n += 3) {
    add_numbered_map(dir / "d", n);
    // Half of them written another way, which gives them other shares than their folder's.
    maps.push_back((n % 2 == 0 ? "./d/" : "d//") + numbered(n, ".bmp"));
  }
  std::string list;
  for (const std::string& map : maps) list += map + "\n";
  write_file(dir / "list", bytes_of(list));
  // The 3 is written out once more in the --shard argument below; the two change together.
  const std::uint32_t shares = 3;
  for (std::uint32_t share = 1; share <= shares; ++share) {
    std::vector<std::string> expected;
    for (const std::string& map : maps) {
      // The remainder is 0, 1 or 2 and shares count from 1, so a map falls into exactly one share.
      if (fnv1a(map) % shares + 1 == share) expected.push_back(map);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got;
    for (const std::string& line : listed_jobs({"--shard", std::to_string(share) + "/3", "--files-from", "list"}, dir.path())) {
      // Cuts the table off. What is left has to equal the path as listed, so this also checks that
      // the dry run prints ./d/ and d// unchanged.
      got.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ(got, expected) << "share " << share;
    // Two empty lists would be equal too: a share without a map would test nothing.
    EXPECT_FALSE(expected.empty()) << "share " << share;
  }
}

}  // namespace
