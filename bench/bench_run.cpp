// bench_run: runs tilejoin and tilejoin2 on the benchmark's inputs, each case alternately with
// write_floor writing the same bytes to the same number of files, and prints the table.
//
//   bench_run <scratch directory> [repetitions]
//
// The inputs are written into <scratch>/work by make_inputs; the programs run there, so the
// pictures land there too and are deleted after each measurement. Every process is timed from
// fork to wait4, with the user and system time and peak resident memory that wait4 reports.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The pictures a run leaves in the working directory: "<base>+<index>....bmp" and "floor-<n>.bmp".
bool is_picture(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.extension() == ".bmp" && (name.find('+') != std::string::npos || name.rfind("floor-", 0) == 0);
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

// Runs the command once, adds its times to the sample and deletes what it wrote.
void run_once(const std::vector<std::string>& command, const fs::path& dir, Sample& sample) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    std::perror(argv[0]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      std::exit(1);
    }
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_run: %s failed (status %d)\n", command[0].c_str(), status);
    std::exit(1);
  }
  sample.wall_ms += std::chrono::duration<double, std::milli>(end - start).count();
  sample.user_ms += to_ms(usage.ru_utime);
  sample.sys_ms += to_ms(usage.ru_stime);
  sample.peak_rss_mib = std::max(sample.peak_rss_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
  collect_pictures(dir, sample);
}

Sample measure(const std::vector<std::string>& command, unsigned runs, const fs::path& dir) {
  Sample sample;
  for (unsigned i = 0; i < runs; ++i) run_once(command, dir, sample);
  return sample;
}

struct Case {
  std::string name;
  std::vector<std::string> command;
  unsigned runs;  // invocations per measurement
  std::uint64_t atlas_and_map_bytes;
};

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
  std::printf("%-30s %5u  %-20s %-20s %-20s %-17s %7s %9.1f  %-10s %s\n", name.c_str(), runs,
              show(column(samples, [](const Sample& s) { return s.wall_ms; }), 0).c_str(),
              show(column(samples, [](const Sample& s) { return s.user_ms; }), 0).c_str(),
              show(column(samples, [](const Sample& s) { return s.sys_ms; }), 0).c_str(),
              show(column(samples, [](const Sample& s) { return s.peak_rss_mib; }), 1).c_str(), budget.c_str(),
              static_cast<double>(samples.front().bytes_written) / 1e6,
              show(column(samples, [&](const Sample& s) { return (s.user_ms + s.sys_ms) / runs; }), 2).c_str(),
              ratio.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: bench_run <scratch directory> [repetitions]\n", stderr);
    return 2;
  }
  const unsigned repetitions = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 5;
  if (repetitions == 0) {
    std::fputs("bench_run: repetitions must be at least 1\n", stderr);
    return 2;
  }
  const fs::path dir = fs::absolute(fs::path(argv[1]) / "work");
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (::chdir(dir.c_str()) != 0 ||
      std::system((std::string("'") + MAKE_INPUTS_EXE + "' .").c_str()) != 0) {
    std::fputs("bench_run: cannot write the inputs\n", stderr);
    return 1;
  }
  auto size_of = [](const char* name) { return static_cast<std::uint64_t>(fs::file_size(name)); };
  const std::uint64_t big_atlas = size_of("big.bmp") + size_of("big.map");
  const std::uint64_t grid_atlases = size_of("00201.bmp") + size_of("00202.bmp") + size_of("00203.dat");
  const std::uint64_t small_atlas = size_of("small.bmp") + size_of("small.map");
  const std::uint64_t small_grid = size_of("00301.bmp") + size_of("00302.bmp") + size_of("00303.dat");

  const std::vector<Case> cases = {
      {"1 tilejoin, per layer", {TILEJOIN_EXE, "big.bmp", "big.map"}, 1, big_atlas},
      {"1 tilejoin, 4 layers merged", {TILEJOIN_EXE, "big.bmp", "big.map", "0", "1", "2", "3"}, 1, big_atlas},
      {"2 tilejoin2, per layer", {TILEJOIN2_EXE, "00201.bmp", "00202.bmp", "00203.dat"}, 1, grid_atlases},
      {"3 tilejoin, small map", {TILEJOIN_EXE, "small.bmp", "small.map"}, 2000, small_atlas},
      {"3 tilejoin2, small map", {TILEJOIN2_EXE, "auto", "auto", "00303.dat"}, 2000, small_grid},
  };

  utsname host{};
  ::uname(&host);
  std::printf("Machine: %s, %ld cores, %s memory, Linux %s; pictures written to %s\n",
              first_line_with("/proc/cpuinfo", "model name").c_str(), ::sysconf(_SC_NPROCESSORS_ONLN),
              first_line_with("/proc/meminfo", "MemTotal").c_str(), host.release, dir.c_str());
  std::printf("Each case %u times, alternating with its floor; median [min-max]. Times in ms for all runs of a "
              "row.\n\n",
              repetitions);
  std::printf("%-30s %5s  %-20s %-20s %-20s %-17s %7s %9s  %-10s %s\n", "case", "runs", "wall ms", "user ms",
              "sys ms", "peak RSS MiB", "budget", "MB out", "CPU/run ms", "wall / floor");

  for (const Case& c : cases) {
    // A first run, not measured, warms the inputs and tells the floor what to write.
    const Sample probe = measure(c.command, 1, dir);
    const std::uint64_t canvas_bytes = probe.largest_file - 54;
    const std::vector<std::string> floor = {WRITE_FLOOR_EXE, dir.string(), std::to_string(probe.files),
                                            std::to_string(canvas_bytes)};
    std::vector<Sample> program_samples;
    std::vector<Sample> floor_samples;
    std::vector<double> ratios;
    for (unsigned r = 0; r < repetitions; ++r) {
      // Alternate which goes first, so neither always follows the other's write-back.
      if (r % 2 == 0) floor_samples.push_back(measure(floor, c.runs, dir));
      program_samples.push_back(measure(c.command, c.runs, dir));
      if (r % 2 == 1) floor_samples.push_back(measure(floor, c.runs, dir));
      ratios.push_back(program_samples.back().wall_ms / floor_samples.back().wall_ms);
    }
    const double budget_mib = static_cast<double>(canvas_bytes + c.atlas_and_map_bytes) / 1048576.0 + 16;
    char budget[32];
    std::snprintf(budget, sizeof budget, "%.1f", budget_mib);
    print_row(c.name, c.runs, program_samples, budget, show(spread(ratios), 2));
    print_row("  floor", c.runs, floor_samples, "", "");
  }
  fs::current_path(dir.parent_path());
  fs::remove_all(dir);
  return 0;
}
