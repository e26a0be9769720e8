// tilebatch's command line, read with CLI11: two subcommands of conversion that share every
// option, and summary.
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "job_lines.h"
#include "tilekit/messages.h"
#include "tilekit/platform.h"
#include "tilekit/text.h"

namespace tilebatch {

namespace {

// As many pictures as the interruption clean-up can track are written at once.
constexpr unsigned max_jobs = 256;

// Numbers of the command line are decimal digits only: no sign, space, exponent or "0x", and
// leading zeros count for nothing ("010" is 10, never octal). Returns false for any other text,
// and for a value above `limit`, whatever its length.
bool read_decimal(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = 0;
  for (const char digit : text) {
    const auto d = static_cast<std::uint64_t>(digit - '0');
    if (d > limit || value > (limit - d) / 10) return false;  // value * 10 + d would pass the limit
    value = value * 10 + d;
  }
  return true;
}

// The highest layer number: a tilejoin2 map holds its base grid and up to 65535 patches, a
// tilejoin table a 16-bit count of layers; a higher merge item names no layer of any map.
constexpr std::uint64_t max_layer = 65535;

// The items of a merge list, as written ("0,1,3"; an empty text has none).
std::vector<std::string> merge_items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// "0,1,3": decimal layer numbers separated by commas, each 65535 at most.
std::string check_merge_list(const std::string& text) {
  for (const std::string& item : merge_items(text)) {
    std::uint64_t value = 0;
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) {
      return "'" + item + "' in '" + text + "' is not a decimal layer number";
    }
    if (!read_decimal(item, max_layer, value)) {
      return "'" + item + "' in '" + text + "' names no layer: layer numbers go from 0 to 65535";
    }
  }
  return {};
}

// "K/N" with 1 <= K <= N, N at most the 32 bits that shares are counted in.
constexpr std::uint64_t max_shards = 4294967295;

bool parse_shard(const std::string& text, std::uint32_t& index, std::uint32_t& count) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  if (!read_decimal(text.substr(0, slash), max_shards, k) || !read_decimal(text.substr(slash + 1), max_shards, n)) {
    return false;
  }
  if (k < 1 || k > n) return false;
  index = static_cast<std::uint32_t>(k - 1);
  count = static_cast<std::uint32_t>(n);
  return true;
}

// The variables of a Slurm job array that --shard auto reads: the task's index, the lowest and
// the highest index, and the number of tasks.
constexpr const char* array_variables[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                                           "SLURM_ARRAY_TASK_COUNT"};

// The share of this task of a Slurm job array: ID - MIN + 1 of MAX - MIN + 1. An array of other
// indices (a step, a list with gaps) would leave a share unrun, so its COUNT must be
// MAX - MIN + 1. Returns the reason it cannot be told, naming what was read, or an empty text.
std::string shard_from_environment(std::uint32_t& index, std::uint32_t& count) {
  const char* values[4] = {};
  std::string read;
  bool any = false;
  bool all = true;
  for (int i = 0; i < 4; ++i) {
    values[i] = std::getenv(array_variables[i]);
    any = any || values[i] != nullptr;
    all = all && values[i] != nullptr;
    read += std::string(i == 0 ? "" : ", ") + array_variables[i] +
            (values[i] == nullptr ? " unset" : "=" + std::string(values[i]));
  }
  if (!any) {
    return "auto takes the share from a Slurm job array, but none of SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN, "
           "SLURM_ARRAY_TASK_MAX and SLURM_ARRAY_TASK_COUNT is set";
  }
  if (!all) return "auto needs all four of SLURM_ARRAY_TASK_ID, _MIN, _MAX and _COUNT (read: " + read + ")";
  std::uint64_t numbers[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!read_decimal(values[i], max_shards, numbers[i])) {
      return "auto needs decimal numbers up to 4294967295 (read: " + read + ")";
    }
  }
  const std::uint64_t id = numbers[0];
  const std::uint64_t min = numbers[1];
  const std::uint64_t max = numbers[2];
  if (id < min || id > max) return "auto needs SLURM_ARRAY_TASK_ID from _MIN to _MAX (read: " + read + ")";
  if (numbers[3] != max - min + 1) {
    return "auto needs a job array of every index from _MIN to _MAX (_COUNT = _MAX - _MIN + 1), or a share would "
           "not run (read: " + read + "); give --shard K/N";
  }
  index = static_cast<std::uint32_t>(id - min);
  count = static_cast<std::uint32_t>(max - min + 1);
  return {};
}

std::string check_jobs(const std::string& text) {
  std::uint64_t value = 0;
  if (read_decimal(text, max_jobs, value) && value >= 1) return {};
  return "'" + text + "' is not a decimal number from 1 to 256";
}

void add_options(CLI::App& command, Options& options, std::string& merge, std::string& format, std::string& jobs,
                 std::string& shard) {
  command.add_option("-m,--merge", merge, "One merged picture of these layers per map (\"0,1,3\"); default: one picture per layer")
      ->type_name("LIST")
      ->check([](const std::string& text) { return check_merge_list(text); });
  command.add_option("-f,--format", format, "Picture format: bmp (the programs' files) or png")
      ->check(CLI::IsMember({"bmp", "png"}).description(""))
      ->type_name("bmp|png");
  command.add_option("-o,--output", options.output_dir,
                     "Write under DIR, keeping each map's path relative to its argument; default: beside the map")
      ->type_name("DIR");
  command.add_option("-j,--jobs", jobs, "Maps converted at once, 1 to 256 (default: the processors it may run on)")
      ->check([](const std::string& text) { return check_jobs(text); })
      ->type_name("N");
  command.add_flag("-r,--recursive", options.recursive, "Take maps from the folders below a directory too");
  command.add_flag("--force", options.force, "Convert maps whose pictures are up to date too");
  command.add_flag("-n,--dry-run", options.dry_run,
                   "Print each job (the map, then its inputs: escaped fields, tab-separated) and write nothing");
  command.add_option("--shard", shard,
                     "Only share K of N of the jobs: FNV-1a 64 of the map's path below its folder argument (or as "
                     "given), mod N, + 1; auto: this task's share of a Slurm job array (SLURM_ARRAY_TASK_ID - _MIN + 1 "
                     "of _MAX - _MIN + 1)")
      ->type_name("K/N|auto")
      ->check([](const std::string& text) {
        std::uint32_t k = 0;
        std::uint32_t n = 0;
        if (text == "auto") return shard_from_environment(k, n);
        return parse_shard(text, k, n) ? std::string{}
                                       : "'" + text + "' is not K/N of decimal numbers with 1 <= K <= N <= 4294967295";
      });
  command.add_option("--report", options.report_path, "Write one JSON line per map to FILE (truncated first)")
      ->type_name("FILE");
  command.add_flag("-q,--quiet", options.quiet, "No progress bar");
  command.add_option("--files-from", options.files_from,
                     "Jobs from FILE (- for standard input), one a line as -n prints them: the map, optionally "
                     "followed by its partner files")
      ->type_name("FILE");
}

}  // namespace

int parse_command_line(int argc, char** argv, Options& options) {
  CLI::App app{"tilebatch: converts whole data sets of tile maps to pictures, in parallel, as BMP or PNG", "tilebatch"};
  app.set_version_flag("--version", std::string("tilebatch ") + version);
  app.require_subcommand(1);
  // One job per processor the process may run on (its affinity mask: under taskset, as many as it
  // is given), so that the default never oversubscribes them.
  options.jobs = std::min(tilekit::platform::usable_processors(), max_jobs);

  std::string merge;
  std::string format = "bmp";
  std::string jobs;
  std::string shard;
  CLI::App* tilejoin = app.add_subcommand("tilejoin", "Atlases of 32-pixel bordered tiles, each with its layer table");
  CLI::App* tilejoin2 = app.add_subcommand("tilejoin2", "Grid maps, each with its two atlases of 16-pixel tiles");
  // The paths may be left out when --files-from names the jobs.
  tilejoin->add_option("paths", options.paths, "Atlases (.bmp) or directories")->type_name("PATH");
  tilejoin2->add_option("paths", options.paths, "Grid maps or directories")->type_name("PATH");
  add_options(*tilejoin, options, merge, format, jobs, shard);
  add_options(*tilejoin2, options, merge, format, jobs, shard);

  // The summary of a split's reports.
  CLI::App* summary = app.add_subcommand("summary", "One summary of the reports of the shares of a split, and what does not add up");
  summary->add_flag("--failed", options.failed_only,
                    "Print the failed and interrupted jobs as -n lines (for --files-from -); the summary goes to standard error");
  summary->add_option("reports", options.reports, "The reports (--report) of the shares")->required()->type_name("REPORT");

  try {
    app.parse(argc, argv);
    if (!summary->parsed() && options.paths.empty() && options.files_from.empty()) throw CLI::RequiredError("paths");
  } catch (const CLI::ParseError& error) {
#ifdef _WIN32
    // The parser's narrow text would show in a console's code page; through the platform's
    // streams it shows as spelt there, and goes out as the same bytes elsewhere.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(error, out, err);
    tilekit::platform::write_output_stream(out.str());
    tilekit::platform::write_error_stream(err.str());
#else
    const int status = app.exit(error, std::cout, std::cerr);
#endif
    return status == 0 ? 0 : usage_status;
  }
  if (summary->parsed()) {
    options.summary = true;
    return -1;
  }
  options.program = tilejoin2->parsed() ? Program::tilejoin2 : Program::tilejoin;
  options.format = format == "png" ? Format::png : Format::bmp;
  // Each item in its plain decimal form, as the programs' atol reads it.
  if (!merge.empty()) {
    for (const std::string& item : merge_items(merge)) {
      std::uint64_t value = 0;
      read_decimal(item, max_layer, value);
      options.merge.push_back(std::to_string(value));
    }
  }
  if (!jobs.empty()) {
    std::uint64_t value = 0;
    read_decimal(jobs, max_jobs, value);
    options.jobs = static_cast<unsigned>(value);
  }
  if (shard == "auto") {
    shard_from_environment(options.shard_index, options.shard_count);
  } else if (!shard.empty()) {
    parse_shard(shard, options.shard_index, options.shard_count);
  }
  if (!options.files_from.empty()) {
    const std::string refusal = read_job_list(options.files_from, options);
    if (!refusal.empty()) {
      tilekit::print_message(refusal);
      return usage_status;
    }
    // The report is truncated as the run starts: it must not be the list, which a run again reads.
    tilekit::platform::FileIdentity list;
    tilekit::platform::FileIdentity report;
    if (options.files_from != "-" && !options.report_path.empty() &&
        tilekit::platform::file_identity(options.files_from.c_str(), list) &&
        tilekit::platform::file_identity(options.report_path.c_str(), report) &&
        tilekit::platform::same_file(list, report)) {
      tilekit::print_message(tilekit::format_string("tilebatch: The report %s would overwrite the list %s\n",
                                                    options.report_path.c_str(), options.files_from.c_str()));
      return usage_status;
    }
  }
  return -1;
}

}  // namespace tilebatch
