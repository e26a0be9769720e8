// bench_run: runs tilejoin and tilejoin2 on the benchmark's inputs, each case alternately with
// write_floor writing the same bytes to the same number of files (the large cases also with
// write_floor --bare, one reused buffer, and with as many bare writers at once as the program
// writes pictures at once; the small maps also with bare_painter, which paints the same picture
// with nothing but one read per input and one write), and prints the table with the ratios; then
// the batch cases, tilebatch beside what a user would do without it or beside its floor:
//   a. 2000 small maps in one directory: tilebatch -j <processors> and xargs -P <processors> over
//      the program, one map a run;
//   b. a large case as 8 maps: tilebatch -j 8 and 8 bare writers (write_floor --bare) at once;
//   c. PNG, one job: the examples' atlas on a 200 x 200 map, and ImageMagick's convert of the
//      BMP picture (when convert is on PATH);
//   d. 20,000 small maps in one directory: tilebatch -j 8 and 8 writers at once writing as many
//      files of the same size there, each with one open, write and close (write_floor --single);
//   e. tilebatch with and without --gallery on the maps of b and of d (and d's floor: its
//      writers with and without as many writing a thumbnail's file for each picture).
// Processors are those of the affinity mask, as the programs count them: under taskset -c 0-7
// the cases run 8 jobs, whatever the machine has.
//
//   bench_run <scratch directory> [repetitions] [all|programs|batch|gallery]
//
// The inputs are written into <scratch>/work by make_inputs; the programs run there (the batch
// cases in folders of it), so the pictures land there too and are deleted after each
// measurement. Every process is timed from fork to wait4, with the user and system time and
// peak resident memory that wait4 reports (a process's waited-for children included); a group
// of processes started at once is timed from the first fork to the last exit.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tilekit/files/bmp_file.h"
#include "tilekit/platform/platform.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One measurement: `runs` invocations of one command line.
struct Sample {
  double wall_ms = 0;
  double user_ms = 0;
  double sys_ms = 0;
  double peak_rss_mib = 0;  // largest of the invocations
  std::uint64_t bytes_written = 0;
  std::uint64_t files = 0;
  std::uint64_t largest_file = 0;
};

double to_ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// The pictures a run leaves in the working directory: "<base>+<index>....bmp" (or .png) and
// "floor-<n>.bmp".
bool is_picture(const fs::path& path) {
  const std::string name = path.filename().string();
  return (path.extension() == ".bmp" || path.extension() == ".png") &&
         (name.find('+') != std::string::npos || name.rfind("floor-", 0) == 0);
}

// Adds up and deletes the pictures in `dir`.
void collect_pictures(const fs::path& dir, Sample& sample) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || !is_picture(entry.path())) continue;
    const std::uint64_t size = entry.file_size();
    sample.bytes_written += size;
    sample.largest_file = std::max(sample.largest_file, size);
    ++sample.files;
    fs::remove(entry.path());
  }
}

// A process to start: its arguments, and for the batch cases a file as its standard input and
// one that takes its standard output and error (tilebatch's summary, so that it does not fill
// the table).
struct Command {
  std::vector<std::string> argv;
  std::string input = {};
  std::string log = {};
  std::string scratch = {};  // a folder it writes into, emptied after each run
};

// Starts the commands at once, waits for all of them and adds their times to the sample: the wall
// time from the first fork to the last exit, the CPU times summed, the largest resident size.
// Returns whether all exited with 0; a failure ends the benchmark unless `may_fail`.
bool run_group(const std::vector<Command>& group, Sample& sample, bool may_fail = false) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const Command& command : group) {
    std::vector<char*> argv;
    for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
      if (!command.input.empty()) {
        const int fd = ::open(command.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
      }
      if (!command.log.empty()) {
        const int fd = ::open(command.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      }
      ::execvp(argv[0], argv.data());
      std::perror(argv[0]);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  bool all_exited_with_0 = true;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    rusage usage{};
    while (::wait4(pids[i], &status, 0, &usage) < 0) {
      if (errno != EINTR) {
        std::perror("wait4");
        std::exit(1);
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      all_exited_with_0 = false;
      if (!may_fail) {
        std::fprintf(stderr, "bench_run: %s failed (status %d)%s%s\n", group[i].argv[0].c_str(), status,
                     group[i].log.empty() ? "" : "; its output is in ", group[i].log.c_str());
        std::exit(1);
      }
    }
    sample.user_ms += to_ms(usage.ru_utime);
    sample.sys_ms += to_ms(usage.ru_stime);
    sample.peak_rss_mib = std::max(sample.peak_rss_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  const auto end = std::chrono::steady_clock::now();
  sample.wall_ms += std::chrono::duration<double, std::milli>(end - start).count();
  return all_exited_with_0;
}

// Runs the group `runs` times, adding up the times and what it wrote (deleted after each run).
Sample measure(const std::vector<Command>& group, unsigned runs, const fs::path& dir) {
  Sample sample;
  for (unsigned i = 0; i < runs; ++i) {
    run_group(group, sample);
    collect_pictures(dir, sample);
    for (const Command& command : group) {
      if (command.scratch.empty()) continue;
      for (const fs::directory_entry& entry : fs::directory_iterator(command.scratch)) fs::remove_all(entry.path());
    }
  }
  return sample;
}

Sample measure(const std::vector<std::string>& command, unsigned runs, const fs::path& dir) {
  return measure(std::vector<Command>{Command{command}}, runs, dir);
}

// `writers` bare writers (write_floor --bare, or the mode given) to start at once, together
// writing `files` files of a header and `canvas_bytes` bytes into `dir`: the files split as
// evenly as possible, each writer's names with a prefix of its own.
std::vector<Command> bare_writers(const fs::path& dir, std::uint64_t files, std::uint64_t canvas_bytes,
                                  unsigned writers, const char* mode = "--bare") {
  std::vector<Command> group;
  for (unsigned k = 0; k < writers; ++k) {
    const std::uint64_t share = files / writers + (k < files % writers ? 1 : 0);
    group.push_back({{WRITE_FLOOR_EXE, mode, dir.string(), std::to_string(share), std::to_string(canvas_bytes),
                      "floor-" + std::to_string(k) + "-"}});
  }
  return group;
}

// The processors this process may run on (its affinity mask), as the programs count them.
unsigned usable_processors() { return tilekit::platform::usable_processors(); }

// What a case's ratios hold it to: the pictures of every layer written at once (against K bare
// writers at once), one merged picture (against one bare writer), one small map (against the
// bare painter).
enum class Kind { per_layer, merged, small_map };

struct Case {
  std::string name;
  std::vector<std::string> command;
  unsigned runs;  // invocations per measurement
  std::uint64_t atlas_and_map_bytes;
  Kind kind;
  std::vector<std::string> painter = {};  // the bare painter's command, for the small maps
  std::string picture = {};               // the one picture both write, for the small maps
};

// The program's path on PATH, or empty.
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string folder = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the command once and returns the bytes of the picture it wrote, deleting it.
std::vector<char> picture_of(const std::vector<std::string>& command, const fs::path& picture) {
  fs::remove(picture);
  Sample ignored;
  run_group({Command{command}}, ignored);
  std::vector<char> bytes = file_bytes(picture);
  fs::remove(picture);
  return bytes;
}

// Ends the benchmark unless the program and the bare painter write the same picture: the ratio
// between them means something only then.
void check_same_picture(const Case& c, const fs::path& dir) {
  const std::vector<char> program = picture_of(c.command, dir / c.picture);
  const std::vector<char> painter = picture_of(c.painter, dir / c.picture);
  if (program.empty() || program != painter) {
    const auto differ = std::mismatch(program.begin(), program.end(), painter.begin(), painter.end());
    std::fprintf(stderr,
                 "bench_run: %s: the bare painter's picture differs from the program's (%zu and %zu bytes, first "
                 "difference at byte %td)\n",
                 c.name.c_str(), painter.size(), program.size(), differ.first - program.begin());
    std::exit(1);
  }
}

// The system calls of one run of the command, counted by strace -f: "total (name count, ...)",
// the most frequent first; empty without strace.
std::string system_calls(const std::vector<std::string>& command, const fs::path& dir) {
  static const std::string strace = on_path("strace");
  if (strace.empty()) return "";
  const std::string trace = (dir.parent_path() / "strace.txt").string();
  std::vector<std::string> argv = {strace, "-f", "-qq", "-o", trace};
  argv.insert(argv.end(), command.begin(), command.end());
  Sample ignored;
  run_group({Command{argv}}, ignored);
  collect_pictures(dir, ignored);
  // One line a call; a call that another thread interrupted shows again as "<... name resumed>".
  std::map<std::string, unsigned> counts;
  unsigned total = 0;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find_first_not_of("0123456789 ");
    if (start == std::string::npos || line.compare(start, 3, "+++") == 0 || line.compare(start, 3, "---") == 0 ||
        line.compare(start, 4, "<...") == 0) {
      continue;
    }
    const std::size_t open = line.find('(', start);
    if (open == std::string::npos) continue;
    ++counts[line.substr(start, open - start)];
    ++total;
  }
  fs::remove(trace);
  std::vector<std::pair<std::string, unsigned>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = std::to_string(total) + " (";
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    text += (k == 0 ? "" : ", ") + sorted[k].first + " " + std::to_string(sorted[k].second);
  }
  return text + ")";
}

// Median and range of one column over the repetitions.
struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

template <typename Field>
Spread column(const std::vector<Sample>& samples, Field field) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(field(s));
  return spread(values);
}

std::string show(Spread s, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, s.median, decimals, s.low, decimals, s.high);
  return text;
}

void print_row(const std::string& name, unsigned runs, const std::vector<Sample>& samples, const std::string& budget,
               const std::string& ratio) {
  char line[512];
  std::snprintf(line, sizeof line, "%-30s %5u  %-20s %-20s %-20s %-17s %7s %9.1f  %-25s %s", name.c_str(), runs,
                show(column(samples, [](const Sample& s) { return s.wall_ms; }), 0).c_str(),
                show(column(samples, [](const Sample& s) { return s.user_ms; }), 0).c_str(),
                show(column(samples, [](const Sample& s) { return s.sys_ms; }), 0).c_str(),
                show(column(samples, [](const Sample& s) { return s.peak_rss_mib; }), 1).c_str(), budget.c_str(),
                static_cast<double>(samples.front().bytes_written) / 1e6,
                show(column(samples, [&](const Sample& s) { return (s.user_ms + s.sys_ms) / runs; }), 2).c_str(),
                ratio.c_str());
  // The floor rows have no ratios: no padding at their ends.
  std::string text = line;
  text.erase(text.find_last_not_of(' ') + 1);
  std::puts(text.c_str());
}

// The ratio columns: to the floor, to the bare writer (the bare painter for the small maps) and
// to the bare writers at once, the last only for the large cases.
std::string ratio_columns(const std::string& floor, const std::string& bare, const std::string& at_once) {
  char text[160];
  std::snprintf(text, sizeof text, "%-18s %-27s %s", floor.c_str(), bare.c_str(), at_once.c_str());
  return text;
}

std::string first_line_with(const char* path, const char* key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      const std::size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

#ifdef TILEBATCH_EXE

// One run of a group, with the pictures in `dir` added up and deleted. Then, untimed, the system
// writes back what is still dirty: the large cases write gigabytes a run, more than the kernel
// lets wait in the page cache, and each run should start from the same state.
Sample measure_group(const std::vector<Command>& group, const fs::path& dir) {
  const Sample sample = measure(group, 1, dir);
  ::sync();
  return sample;
}

// The batch table's columns: name, maps, wall, user and system time, peak RSS, its budget, the
// bytes written, the ratio to the row's partner.
void print_batch_row(const std::string& name, std::size_t maps, const std::vector<Sample>& samples,
                     const std::string& budget, const std::string& ratio) {
  std::printf("%-34s %5zu  %-20s %-20s %-20s %-17s %7s %9.1f  %s\n", name.c_str(), maps,
              show(column(samples, [](const Sample& s) { return s.wall_ms; }), 0).c_str(),
              show(column(samples, [](const Sample& s) { return s.user_ms; }), 0).c_str(),
              show(column(samples, [](const Sample& s) { return s.sys_ms; }), 0).c_str(),
              show(column(samples, [](const Sample& s) { return s.peak_rss_mib; }), 1).c_str(), budget.c_str(),
              static_cast<double>(samples.front().bytes_written) / 1e6, ratio.c_str());
}

std::string format_mib(double mib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", mib);
  return text;
}

// A map to copy into a batch folder: its files in the work folder, and the number each copy's
// first file gets (the others follow it, so that the "auto" rule pairs them).
struct MapFiles {
  std::vector<std::string> files;      // in the order of their numbers, the map last
  std::vector<std::string> extensions; // of each copy's files
};

// Copies the map `copies` times into `folder`, numbered from `first` up, each copy taking as
// many numbers as it has files. Returns each copy's file names, the map last.
std::vector<std::vector<std::string>> copy_maps(const fs::path& work, const MapFiles& map, unsigned copies,
                                                unsigned first, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::vector<std::string>> names;
  for (unsigned copy = 0; copy < copies; ++copy) {
    std::vector<std::string> copy_names;
    for (std::size_t k = 0; k < map.files.size(); ++k) {
      const std::string name =
          std::to_string(first + copy * map.files.size() + k) + map.extensions[k];
      fs::copy_file(work / map.files[k], folder / name);
      copy_names.push_back(name);
    }
    names.push_back(copy_names);
  }
  return names;
}

// Runs `first` and `second` alternately, `repetitions` times each, after one run of each that
// is not measured; returns their samples and each pair's ratio of `ratio_of`.
struct Pair {
  std::vector<Sample> first, second;
  std::vector<double> ratios;
};

template <typename Ratio>
Pair measure_pair(const std::vector<Command>& first, const std::vector<Command>& second, const fs::path& dir,
                  unsigned repetitions, Ratio ratio_of) {
  Pair pair;
  measure_group(first, dir);
  measure_group(second, dir);
  for (unsigned r = 0; r < repetitions; ++r) {
    // Alternate which goes first, so neither always follows the other's write-back.
    if (r % 2 == 0) pair.second.push_back(measure_group(second, dir));
    pair.first.push_back(measure_group(first, dir));
    if (r % 2 == 1) pair.second.push_back(measure_group(second, dir));
    pair.ratios.push_back(ratio_of(pair.first.back(), pair.second.back()));
  }
  return pair;
}

void batch_cases(const fs::path& work, unsigned repetitions) {
  const unsigned threads = usable_processors();
  const std::string log = (work.parent_path() / "batch.log").string();
  fs::remove(log);
  const std::string jobs = std::to_string(threads);
  std::printf("\nBatch cases: tilebatch beside its partner, alternating, %u times each; median [min-max]. The output of "
              "tilebatch and convert goes to %s.\n\n",
              repetitions, log.c_str());
  std::printf("%-34s %5s  %-20s %-20s %-20s %-17s %7s %9s  %s\n", "case", "maps", "wall ms", "user ms", "sys ms",
              "peak RSS MiB", "budget", "MB out", "ratio (target)");

  // a. 2000 small maps in one folder: tilebatch -j <processors> and xargs -P <processors> over the
  // program. The ratio is xargs' wall time over tilebatch's: tilebatch's throughput in times
  // that of xargs.
  struct SmallCase {
    const char* name;
    const char* command;
    const char* program;
    MapFiles map;
    unsigned first;
  };
  const std::vector<SmallCase> small_cases = {
      {"a tilejoin, 2000 small maps", "tilejoin", TILEJOIN_EXE, {{"small.bmp", "small.map"}, {".bmp", ""}}, 10000},
      {"a tilejoin2, 2000 small maps", "tilejoin2", TILEJOIN2_EXE,
       {{"00301.bmp", "00302.bmp", "00303.dat"}, {".bmp", ".bmp", ".dat"}}, 10000},
  };
  for (const SmallCase& c : small_cases) {
    const fs::path folder = work / "batch-small";
    const auto names = copy_maps(work, c.map, 2000, c.first, folder);
    // xargs reads one map's arguments a line: its files in the programs' argument order.
    const std::string list = (work / "batch-small.list").string();
    {
      std::ofstream out(list);
      for (const auto& files : names) {
        for (std::size_t k = 0; k < files.size(); ++k) out << files[k] << (k + 1 < files.size() ? ' ' : '\n');
      }
    }
    fs::current_path(folder);
    const std::vector<Command> batch = {{{TILEBATCH_EXE, c.command, "-q", "-j", jobs, "."}, "", log}};
    const std::vector<Command> xargs = {
        {{"xargs", "-P", jobs, "-n", std::to_string(c.map.files.size()), c.program}, list, ""}};
    const Pair pair = measure_pair(batch, xargs, folder, repetitions,
                                   [](const Sample& t, const Sample& x) { return x.wall_ms / t.wall_ms; });
    print_batch_row(c.name, names.size(), pair.first, "", show(spread(pair.ratios), 2) + " (>= 3)");
    print_batch_row(std::string("  xargs -P ") + jobs + " " + c.command, names.size(), pair.second, "", "");
    fs::current_path(work);
    fs::remove_all(folder);
    fs::remove(list);
  }

  // b. A large case as 8 maps: tilebatch -j 8 and 8 bare writers at once, each writing one map's
  // pictures. The ratio is tilebatch's wall time over the writers'.
  struct LargeCase {
    const char* name;
    const char* command;
    MapFiles map;
  };
  const std::vector<LargeCase> large_cases = {
      {"b tilejoin, 8 maps of case 1", "tilejoin", {{"big.bmp", "big.map"}, {".bmp", ""}}},
      {"b tilejoin2, 8 maps of case 2", "tilejoin2", {{"00201.bmp", "00202.bmp", "00203.dat"}, {".bmp", ".bmp", ".dat"}}},
  };
  constexpr unsigned large_maps = 8;
  for (const LargeCase& c : large_cases) {
    const fs::path folder = work / "batch-large";
    const auto names = copy_maps(work, c.map, large_maps, 20000, folder);
    fs::current_path(folder);
    const std::vector<Command> batch = {
        {{TILEBATCH_EXE, c.command, "-q", "-j", std::to_string(large_maps), "."}, "", log}};
    Sample probe;
    run_group(batch, probe);
    collect_pictures(folder, probe);
    const std::vector<Command> writers = bare_writers(folder, probe.files, probe.largest_file - 54, large_maps);
    const Pair pair = measure_pair(batch, writers, folder, repetitions,
                                   [](const Sample& t, const Sample& w) { return t.wall_ms / w.wall_ms; });
    // Each job holds its inputs and one band: jobs x (atlas + map + 1 MiB) + 16 MiB.
    std::uint64_t inputs = 0;
    for (const std::string& file : c.map.files) inputs += fs::file_size(work / file);
    const double budget = static_cast<double>(large_maps) * (static_cast<double>(inputs) / 1048576.0 + 1) + 16;
    print_batch_row(c.name, large_maps, pair.first, format_mib(budget), show(spread(pair.ratios), 2) + " (<= 1.2)");
    print_batch_row("  8 bare writers at once", large_maps, pair.second, "", "");
    fs::current_path(work);
    fs::remove_all(folder);
  }

  // c. PNG, one job, on a picture that compresses like real tiles: tilebatch from the map, and
  // ImageMagick's convert from the BMP picture of the same map. The ratios are convert's wall
  // time over tilebatch's, and tilebatch's file size over convert's.
  const std::string convert = on_path("convert");
  if (!fs::exists(work / "00051.bmp")) {
    std::printf("c PNG: skipped, no example atlas\n");
    return;
  }
  const fs::path folder = work / "batch-png";
  fs::remove_all(folder);
  fs::create_directories(folder / "bmp");
  fs::copy_file(work / "00051.bmp", folder / "00051.bmp");
  fs::copy_file(work / "00052", folder / "00052");
  fs::current_path(folder);
  const std::vector<Command> png = {{{TILEBATCH_EXE, "tilejoin", "-q", "-j", "1", "-f", "png", "-m", "0,1", "00051.bmp"},
                                     "", log}};
  Sample probe;
  if (!run_group(png, probe, true)) {
    std::printf("c PNG: skipped, tilebatch wrote no PNG picture (see %s)\n", log.c_str());
    fs::current_path(work);
    fs::remove_all(folder);
    return;
  }
  collect_pictures(folder, probe);
  // The BMP picture of the same map, in a folder of its own, so that it stays between the runs;
  // convert is measured only where it converts it.
  std::string no_convert;
  std::vector<Command> converts;
  if (convert.empty()) {
    no_convert = "no convert on PATH (Debian: apt-get install imagemagick)";
  } else {
    Sample bmp;
    run_group({{{TILEBATCH_EXE, "tilejoin", "-q", "-m", "0,1", "-o", "bmp", "00051.bmp"}, "", log}}, bmp);
    converts = {{{convert, "bmp/00051+000+001.bmp", "00051+convert.png"}, "", log}};
    Sample trial;
    if (!run_group(converts, trial, true)) no_convert = convert + " failed on the BMP picture (see " + log + ")";
    collect_pictures(folder, trial);
  }
  std::vector<Sample> alone;
  if (no_convert.empty()) {
    const Pair pair = measure_pair(png, converts, folder, repetitions,
                                   [](const Sample& t, const Sample& c) { return c.wall_ms / t.wall_ms; });
    std::vector<double> sizes;
    for (std::size_t r = 0; r < pair.first.size(); ++r) {
      sizes.push_back(static_cast<double>(pair.first[r].bytes_written) /
                      static_cast<double>(pair.second[r].bytes_written));
    }
    print_batch_row("c tilebatch -j 1 -f png, 6000^2", 1, pair.first, "",
                    "time " + show(spread(pair.ratios), 2) + " (>= 5), size " + show(spread(sizes), 3) + " (<= 1.25)");
    print_batch_row("  convert of the BMP", 1, pair.second, "", "");
    alone = pair.first;
  } else {
    measure_group(png, folder);
    for (unsigned r = 0; r < repetitions; ++r) alone.push_back(measure_group(png, folder));
    print_batch_row("c tilebatch -j 1 -f png, 6000^2", 1, alone, "", "no ratios: " + no_convert);
  }
  // tilebatch's own figures, to hold against another build's.
  std::printf("  tilebatch alone: wall %s ms, CPU %s ms, file %llu bytes\n",
              show(column(alone, [](const Sample& s) { return s.wall_ms; }), 0).c_str(),
              show(column(alone, [](const Sample& s) { return s.user_ms + s.sys_ms; }), 0).c_str(),
              static_cast<unsigned long long>(alone.front().bytes_written));
  fs::current_path(work);
  fs::remove_all(folder);
}

// d. 20,000 small maps in one folder: tilebatch -j <jobs> beside as many writers at once (jobs:
// 8, or the usable processors where fewer), which write as many files of the same size into the
// same folder, each a new file with one open, one write and one close (write_floor --single).
// The ratio is tilebatch's wall time over the writers'.
void many_small_maps(const fs::path& work, unsigned repetitions, const std::string& log) {
  struct SmallCase {
    const char* name;
    const char* command;
    MapFiles map;
  };
  const std::vector<SmallCase> small_cases = {
      {"d tilejoin, 20000 small maps", "tilejoin", {{"small.bmp", "small.map"}, {".bmp", ""}}},
      {"d tilejoin2, 20000 small maps", "tilejoin2", {{"00301.bmp", "00302.bmp", "00303.dat"}, {".bmp", ".bmp", ".dat"}}},
  };
  constexpr unsigned maps = 20000;
  const unsigned jobs = std::min(8U, usable_processors());
  for (const SmallCase& c : small_cases) {
    const fs::path folder = work / "batch-many";
    copy_maps(work, c.map, maps, 10000, folder);
    fs::current_path(folder);
    const std::vector<Command> batch = {{{TILEBATCH_EXE, c.command, "-q", "-j", std::to_string(jobs), "."}, "", log}};
    Sample probe;
    run_group(batch, probe);
    collect_pictures(folder, probe);
    if (probe.files != maps) {
      std::fprintf(stderr, "bench_run: %s: tilebatch wrote %llu pictures, not %u\n", c.name,
                   static_cast<unsigned long long>(probe.files), maps);
      std::exit(1);
    }
    const std::vector<Command> writers = bare_writers(folder, probe.files, probe.largest_file - 54, jobs, "--single");
    const Pair pair = measure_pair(batch, writers, folder, repetitions,
                                   [](const Sample& t, const Sample& w) { return t.wall_ms / w.wall_ms; });
    print_batch_row(c.name, maps, pair.first, "", show(spread(pair.ratios), 2) + " (<= 1.5)");
    print_batch_row("  " + std::to_string(jobs) + " single-write writers at once", maps, pair.second, "", "");
    fs::current_path(work);
    fs::remove_all(folder);
  }
}

// e. --gallery: tilebatch with and without it on the large case as 8 maps (b) and on 20,000
// small maps (d), alternating; the ratio is the wall time with it over the time without. Beside
// the small maps, their floor: the writers of d, and the same writers with as many more writing a
// file of a thumbnail's size for each picture into a folder of their own.
void gallery_cases(const fs::path& work, unsigned repetitions, const std::string& log) {
  struct GalleryCase {
    const char* name;
    MapFiles map;
    unsigned maps;
    const char* target;
  };
  const std::vector<GalleryCase> cases = {
      {"e tilejoin --gallery, 8 maps of b", {{"big.bmp", "big.map"}, {".bmp", ""}}, 8, "(<= 1.1)"},
      {"e tilejoin --gallery, 20000 maps", {{"small.bmp", "small.map"}, {".bmp", ""}}, 20000, "(<= 1.2)"},
  };
  const unsigned jobs = std::min(8U, usable_processors());
  const fs::path gallery = work / "gallery";
  const fs::path thumbs = work / "thumbs";
  fs::create_directories(gallery);
  fs::create_directories(thumbs);
  for (const GalleryCase& c : cases) {
    const fs::path folder = work / "batch-gallery";
    copy_maps(work, c.map, c.maps, 10000, folder);
    fs::current_path(folder);
    const std::vector<std::string> plain_argv = {TILEBATCH_EXE, "tilejoin", "-q", "-j", std::to_string(jobs), "."};
    std::vector<std::string> gallery_argv = plain_argv;
    gallery_argv.insert(gallery_argv.end() - 1, {"--gallery", gallery.string()});
    const std::vector<Command> plain = {{plain_argv, "", log}};
    const std::vector<Command> with = {{gallery_argv, "", log, gallery.string()}};
    // The size of a thumbnail and of a picture, from one run.
    Sample probe;
    run_group(with, probe);
    collect_pictures(folder, probe);
    std::uint64_t thumbnail_bytes = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(gallery)) {
      if (entry.is_regular_file() && entry.path().extension() == ".png") thumbnail_bytes = entry.file_size();
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(gallery)) fs::remove_all(entry.path());
    const Pair pair = measure_pair(with, plain, folder, repetitions,
                                   [](const Sample& g, const Sample& p) { return g.wall_ms / p.wall_ms; });
    print_batch_row(c.name, c.maps, pair.first, "", show(spread(pair.ratios), 2) + " " + c.target);
    print_batch_row("  without --gallery", c.maps, pair.second, "", "");
    if (c.maps >= 1000 && thumbnail_bytes > 54) {
      const std::vector<Command> pictures = bare_writers(folder, probe.files, probe.largest_file - 54, jobs, "--single");
      std::vector<Command> both = pictures;
      for (Command& command : bare_writers(thumbs, probe.files, thumbnail_bytes - 54, jobs, "--single")) {
        command.scratch = thumbs.string();
        both.push_back(command);
      }
      const Pair floor = measure_pair(both, pictures, folder, repetitions,
                                      [](const Sample& b, const Sample& p) { return b.wall_ms / p.wall_ms; });
      print_batch_row("  floor: + a " + std::to_string(thumbnail_bytes) + "-byte file each", c.maps, floor.first, "",
                      show(spread(floor.ratios), 2));
      print_batch_row("  floor: the pictures' writers alone", c.maps, floor.second, "", "");
    }
    fs::current_path(work);
    fs::remove_all(folder);
  }
  fs::remove_all(gallery);
  fs::remove_all(thumbs);
}

#endif  // TILEBATCH_EXE

// The batch cases, where tilebatch is built.
void run_batch_cases([[maybe_unused]] const fs::path& work, [[maybe_unused]] unsigned repetitions,
                     [[maybe_unused]] bool gallery_only = false) {
#ifdef TILEBATCH_EXE
  const std::string log = (work.parent_path() / "batch.log").string();
  if (!gallery_only) {
    batch_cases(work, repetitions);
    many_small_maps(work, repetitions, log);
  } else {
    std::printf("\n%-34s %5s  %-20s %-20s %-20s %-17s %7s %9s  %s\n", "case", "maps", "wall ms", "user ms", "sys ms",
                "peak RSS MiB", "budget", "MB out", "ratio (target)");
  }
  gallery_cases(work, repetitions, log);
#else
  std::printf("\nBatch cases: skipped, tilebatch is not built (it needs CLI11 and nlohmann-json)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fputs("usage: bench_run <scratch directory> [repetitions] [all|programs|batch|gallery]\n", stderr);
    return 2;
  }
  const unsigned repetitions = argc >= 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 5;
  if (repetitions == 0) {
    std::fputs("bench_run: repetitions must be at least 1\n", stderr);
    return 2;
  }
  const std::string which = argc == 4 ? argv[3] : "all";
  if (which != "all" && which != "programs" && which != "batch" && which != "gallery") {
    std::fputs("bench_run: the cases are all, programs, batch or gallery\n", stderr);
    return 2;
  }
  const fs::path dir = fs::absolute(fs::path(argv[1]) / "work");
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (::chdir(dir.c_str()) != 0 ||
      std::system((std::string("'") + MAKE_INPUTS_EXE + "' . '" + EXAMPLES_DIR + "'").c_str()) != 0) {
    std::fputs("bench_run: cannot write the inputs\n", stderr);
    return 1;
  }
  auto size_of = [](const char* name) { return static_cast<std::uint64_t>(fs::file_size(name)); };
  const std::uint64_t big_atlas = size_of("big.bmp") + size_of("big.map");
  const std::uint64_t grid_atlases = size_of("00201.bmp") + size_of("00202.bmp") + size_of("00203.dat");
  const std::uint64_t small_atlas = size_of("small.bmp") + size_of("small.map");
  const std::uint64_t small_grid = size_of("00301.bmp") + size_of("00302.bmp") + size_of("00303.dat");
  const std::uint64_t many_pictures = size_of("many.bmp") + size_of("many.map");

  const std::vector<Case> cases = {
      {"1 tilejoin, per layer", {TILEJOIN_EXE, "big.bmp", "big.map"}, 1, big_atlas, Kind::per_layer},
      {"1 tilejoin, 4 layers merged", {TILEJOIN_EXE, "big.bmp", "big.map", "0", "1", "2", "3"}, 1, big_atlas,
       Kind::merged},
      {"2 tilejoin2, per layer", {TILEJOIN2_EXE, "00201.bmp", "00202.bmp", "00203.dat"}, 1, grid_atlases,
       Kind::per_layer},
      {"3 tilejoin, small map", {TILEJOIN_EXE, "small.bmp", "small.map"}, 2000, small_atlas, Kind::small_map,
       {BARE_PAINTER_EXE, "tilejoin", "small.bmp", "small.map", "small+000.bmp"}, "small+000.bmp"},
      {"3 tilejoin2, small map", {TILEJOIN2_EXE, "auto", "auto", "00303.dat"}, 2000, small_grid, Kind::small_map,
       {BARE_PAINTER_EXE, "tilejoin2", "00301.bmp", "00302.bmp", "00303.dat", "00303+000.bmp"}, "00303+000.bmp"},
      {"4 tilejoin, 16 pictures", {TILEJOIN_EXE, "many.bmp", "many.map"}, 1, many_pictures, Kind::per_layer},
  };

  utsname host{};
  ::uname(&host);
  std::printf("Machine: %s, %ld cores (%u usable by this process), %s memory, Linux %s; pictures written to %s\n",
              first_line_with("/proc/cpuinfo", "model name").c_str(), ::sysconf(_SC_NPROCESSORS_ONLN),
              usable_processors(), first_line_with("/proc/meminfo", "MemTotal").c_str(), host.release, dir.c_str());
  if (which == "batch" || which == "gallery") {
    run_batch_cases(dir, repetitions, which == "gallery");
    fs::current_path(dir.parent_path());
    fs::remove_all(dir);
    return 0;
  }
  std::printf("Each case %u times, alternating with its floors; median [min-max]. Times in ms for all runs of a "
              "row. The targets are in brackets: (<= x).\n\n",
              repetitions);
  std::printf("%-30s %5s  %-20s %-20s %-20s %-17s %7s %9s  %-25s %s\n", "case", "runs", "wall ms", "user ms",
              "sys ms", "peak RSS MiB", "budget", "MB out", "CPU/run ms",
              ratio_columns("wall / floor", "wall / bare (painter)", "wall / bare at once").c_str());

  for (const Case& c : cases) {
    // The bare painter must write the program's picture, byte for byte.
    if (c.kind == Kind::small_map) check_same_picture(c, dir);
    // A first run, not measured, warms the inputs and tells the floor what to write.
    const Sample probe = measure(c.command, 1, dir);
    const std::uint64_t canvas_bytes = probe.largest_file - 54;
    const std::vector<std::string> floor = {WRITE_FLOOR_EXE, dir.string(), std::to_string(probe.files),
                                            std::to_string(canvas_bytes)};
    // The large cases are also measured against the bare writer: the same bytes to the same
    // files from one reused buffer, which leaves only the kernel's copy into the page cache; and
    // against as many bare writers started at once as the program writes pictures at once here
    // (one per usable processor, at most 8 and at most the pictures of the case), which together
    // write the same files and bytes.
    const bool large = c.runs == 1;
    std::vector<std::string> bare = floor;
    bare.insert(bare.begin() + 1, "--bare");
    const auto at_once = static_cast<unsigned>(
        std::min<std::uint64_t>(tilekit::pictures_at_once_here(), std::max<std::uint64_t>(probe.files, 1)));
    const std::vector<Command> writers = bare_writers(dir, probe.files, canvas_bytes, at_once);
    std::vector<Sample> program_samples;
    std::vector<Sample> floor_samples;
    std::vector<Sample> bare_samples;
    std::vector<Sample> at_once_samples;
    std::vector<Sample> painter_samples;
    std::vector<double> ratios;
    std::vector<double> bare_ratios;
    std::vector<double> at_once_ratios;
    const bool small = c.kind == Kind::small_map;
    for (unsigned r = 0; r < repetitions; ++r) {
      // Alternate which goes first, so neither always follows the other's write-back.
      if (r % 2 == 0) {
        floor_samples.push_back(measure(floor, c.runs, dir));
        if (large) bare_samples.push_back(measure(bare, c.runs, dir));
        if (large) at_once_samples.push_back(measure(writers, c.runs, dir));
        if (small) painter_samples.push_back(measure(c.painter, c.runs, dir));
      }
      program_samples.push_back(measure(c.command, c.runs, dir));
      if (r % 2 == 1) {
        if (small) painter_samples.push_back(measure(c.painter, c.runs, dir));
        if (large) at_once_samples.push_back(measure(writers, c.runs, dir));
        if (large) bare_samples.push_back(measure(bare, c.runs, dir));
        floor_samples.push_back(measure(floor, c.runs, dir));
      }
      ratios.push_back(program_samples.back().wall_ms / floor_samples.back().wall_ms);
      if (large) {
        bare_ratios.push_back(program_samples.back().wall_ms / bare_samples.back().wall_ms);
        at_once_ratios.push_back(program_samples.back().wall_ms / at_once_samples.back().wall_ms);
      }
      if (small) bare_ratios.push_back(program_samples.back().wall_ms / painter_samples.back().wall_ms);
    }
    const double budget_mib = static_cast<double>(canvas_bytes + c.atlas_and_map_bytes) / 1048576.0 + 16;
    char budget[32];
    std::snprintf(budget, sizeof budget, "%.1f", budget_mib);
    // The targets: the pictures of a per-layer run written as fast as K bare writers at once, a
    // merged picture as fast as one bare writer, a small map within 5% of the bare painter.
    const std::string bare_ratio = show(spread(bare_ratios), 2);
    const std::string at_once_ratio = large ? show(spread(at_once_ratios), 2) : "";
    std::string ratio_text;
    switch (c.kind) {
      case Kind::per_layer:
        ratio_text = ratio_columns(show(spread(ratios), 2), bare_ratio, at_once_ratio + " (<= 1.1)");
        break;
      case Kind::merged:
        ratio_text = ratio_columns(show(spread(ratios), 2), bare_ratio + " (<= 1.0)", at_once_ratio);
        break;
      case Kind::small_map:
        ratio_text = ratio_columns(show(spread(ratios), 2), bare_ratio + " (<= 1.05)", "");
        break;
    }
    print_row(c.name, c.runs, program_samples, budget, ratio_text);
    print_row("  floor", c.runs, floor_samples, "", "");
    if (large) {
      print_row("  bare writer", c.runs, bare_samples, "", "");
      print_row("  " + std::to_string(at_once) + (at_once == 1 ? " bare writer at once" : " bare writers at once"),
                c.runs, at_once_samples, "", "");
    }
    if (small) {
      print_row("  bare painter", c.runs, painter_samples, "", "");
      const std::string program_calls = system_calls(c.command, dir);
      if (program_calls.empty()) {
        std::printf("  system calls of one run: not counted, no strace on PATH\n");
      } else {
        std::printf("  system calls of one run, program:      %s\n", program_calls.c_str());
        std::printf("  system calls of one run, bare painter: %s\n", system_calls(c.painter, dir).c_str());
      }
    }
  }
  if (which == "all") run_batch_cases(dir, repetitions);
  fs::current_path(dir.parent_path());
  fs::remove_all(dir);
  return 0;
}
