// tilebatch's command line, read with CLI11: two subcommands of conversion that share every
// option, and summary.
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "job_lines.h"
#include "tilekit/program/messages.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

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

// "0,1,3": decimal layer numbers separated by commas, each 65535 at most. The one reading of a
// merge list: returns the refusal of its first wrong item (an empty one too: "1,,2", "0,"), else
// an empty text with `items` set to the numbers in their plain decimal form, as the programs'
// atol reads them ("007" is "7").
std::string read_merge_list(const std::string& text, std::vector<std::string>& items) {
  std::vector<std::string> read;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::uint64_t value = 0;
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) {
      return "'" + item + "' in '" + text + "' is not a decimal layer number";
    }
    if (!read_decimal(item, max_layer, value)) {
      return "'" + item + "' in '" + text + "' names no layer: layer numbers go from 0 to 65535";
    }
    read.push_back(std::to_string(value));
    if (comma == std::string::npos) {
      items = std::move(read);
      return {};
    }
    start = comma + 1;
  }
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

// The distance of two words in edits of one character (insertion, deletion, substitution, or
// two neighbours swapped: the optimal string alignment form of Damerau-Levenshtein).
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The word of `candidates` closest to `word`: the only one that `word` begins (of two letters or
// more), else the nearest within a third of its length (at least one edit, at most three);
// empty when none is that close.
std::string closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string begun;
  std::size_t begun_count = 0;
  for (const std::string& candidate : candidates) {
    if (word.size() >= 2 && candidate.size() > word.size() && candidate.compare(0, word.size(), word) == 0) {
      begun = candidate;
      ++begun_count;
    }
  }
  if (begun_count == 1) return begun;
  const std::size_t limit = std::clamp<std::size_t>(word.size() / 3, 1, 3);
  std::string best;
  std::size_t best_distance = limit + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// The long names of a command's options, as "--name".
std::vector<std::string> long_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

bool names_option(const CLI::App& command, const std::string& word) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->check_name(word)) return true;
  }
  return false;
}

// The message for the first word of `command`'s command line that names none of its options, as
// the user wrote it (`argv`): an option of the subcommand given before it, a long option a
// little misspelt or begun with one dash ("-recursive"), a short one; empty when it has none.
std::string unknown_option_message(const CLI::App& command, const std::vector<CLI::App*>& subcommands, int argc,
                                   char** argv) {
  const std::vector<std::string> extras = command.remaining();
  if (extras.empty()) return {};
  std::string word = extras.front();
  if (word.compare(0, 2, "--") == 0) word = word.substr(0, word.find('='));
  if (command.get_parent() == nullptr) {
    for (const CLI::App* subcommand : subcommands) {
      if (names_option(*subcommand, word)) {
        return "tilebatch: " + word + " goes after the subcommand (tilebatch " + subcommand->get_name() + " " + word +
               " ...)";
      }
    }
  }
  const std::vector<std::string> names = long_names(command);
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    // CLI11 leaves of "-recursive" the letters after the flags it knows: "-ecursive". The
    // argument that ends with them is what was typed.
    for (int i = 1; i < argc; ++i) {
      const std::string typed = argv[i];
      if (typed.size() > word.size() && typed[0] == '-' && typed[1] != '-' &&
          typed.compare(typed.size() - (word.size() - 1), std::string::npos, word, 1) == 0) {
        const std::string near = closest("-" + typed, names);
        if (!near.empty()) return "tilebatch: unknown option " + typed + "; did you mean " + near + "?";
        break;
      }
    }
  }
  if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
    const std::string near = closest(word, names);
    if (!near.empty()) return "tilebatch: unknown option " + word + "; did you mean " + near + "?";
  }
  return "tilebatch: unknown option " + word;
}

// The message for an option given without its value: "--jobs needs a value (N)".
std::string missing_value_message(const CLI::App& command, const std::string& cli11_message) {
  for (const CLI::Option* option : command.get_options()) {
    const std::string name = option->get_name();
    if (!name.empty() && cli11_message.compare(0, name.size() + 2, name + ": ") == 0 &&
        cli11_message.find(" missing") != std::string::npos) {
      return "tilebatch: " + name + " needs a value (" + option->get_type_name() + ")";
    }
  }
  return {};
}

void add_options(CLI::App& command, Options& options, std::string& format, std::string& jobs, std::string& shard) {
  // The list is read once, by its check, which hands its items on to the options.
  command.add_option("-m,--merge", "One merged picture of these layers per map (\"0,1,3\"); default: one picture per layer")
      ->type_name("LIST")
      ->check([&options](const std::string& text) { return read_merge_list(text, options.merge); });
  command.add_option("-f,--format", format, "Picture format: bmp (the programs' files) or png")
      ->check([](const std::string& text) {
        return text == "bmp" || text == "png" ? std::string{} : "'" + text + "' is neither bmp nor png";
      })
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
  command.add_option("--report", options.report_path,
                     "Write one JSON line per map to FILE (truncated first; - for standard output)")
      ->type_name("FILE");
  command.add_flag("-q,--quiet", options.quiet,
                   "No progress and no summary: only the failed maps' messages, as they fail, and the notes");
  command.add_option("--gallery", options.gallery_dir,
                     "Thumbnails of the pictures (DIR/thumbs) and HTML pages of the maps (DIR/index.html) in DIR")
      ->type_name("DIR");
  command.add_option("--files-from", options.files_from,
                     "Jobs from FILE (- for standard input), one a line as -n prints them: the map, optionally "
                     "followed by its partner files")
      ->type_name("FILE");
}

// The naming rules, one sentence each, and the examples that end the help texts.
constexpr char tilejoin_rule[] =
    "Naming (tilejoin): an atlas named by a decimal number and .bmp (00041.bmp) is a map when its layer table, that "
    "number plus one (00042), is beside it; its pictures are 00041+000.bmp, 00041+001.bmp ..., one a layer.";
constexpr char tilejoin2_rule[] =
    "Naming (tilejoin2): a grid map named by a decimal number (00123.dat) is a map when its atlases, that number "
    "minus 2 and minus 1 with .bmp (00121.bmp, 00122.bmp), are beside it; its pictures are 00123+000.bmp ..., one a "
    "layer.";

std::string main_footer() {
  return std::string("Examples:\n"
                     "  tilebatch tilejoin2 -r -f png -o png data   every map below data to PNG, under png\n"
                     "  tilebatch tilejoin -m 0,1,3 maps            layers 0, 1 and 3 of each map in one picture\n"
                     "  tilebatch tilejoin2 -n data                 what would be converted, one line a job\n"
                     "  tilebatch summary report-*.json             one summary of the reports of a split\n\n") +
         tilejoin_rule + "\n" + tilejoin2_rule;
}

std::string conversion_footer(const char* program, const char* maps, const char* rule) {
  const std::string p = program;
  const std::string m = maps;
  return "Examples:\n"
         "  tilebatch " + p + " " + m + "                      each map in " + m + " to BMP, beside it\n"
         "  tilebatch " + p + " -r -f png -o png " + m + "     every map below " + m + " to PNG, under png\n"
         "  tilebatch " + p + " --report run.json " + m + "    the same, and a JSON line a map in run.json\n"
         "  tilebatch " + p + " -r --shard 1/4 " + m + "       share 1 of 4 (another machine takes 2/4 ...)\n\n" +
         rule;
}

constexpr char summary_footer[] =
    "Examples:\n"
    "  tilebatch summary report-*.json                the reports of a split's shares, added up\n"
    "  tilebatch summary --failed report-*.json | tilebatch tilejoin2 --files-from -\n"
    "                                                 the failed maps run again\n"
    "  tilebatch tilejoin2 --report - data | jq .     a run's report on standard output\n\n"
    "The reports are those that --report writes, one a share; each names the subcommand and the options of its "
    "run.";

constexpr char gallery_footer[] =
    "Examples:\n"
    "  tilebatch tilejoin2 -r --gallery web --report run.json data   thumbnails and pages as the maps convert\n"
    "  tilebatch gallery web report-*.json             the pages of a split's reports, thumbnails in web\n\n"
    "The pages (DIR/index.html, index-2.html ...: 500 maps a page) open in a browser from the disk.";

}  // namespace

int parse_command_line(int argc, char** argv, Options& options) {
  CLI::App app{"tilebatch: converts whole data sets of tile maps to pictures, in parallel, as BMP or PNG", "tilebatch"};
  app.set_version_flag("--version", std::string("tilebatch ") + version);
  app.require_subcommand(1);
  // One job per processor the process may run on (its affinity mask: under taskset, as many as it
  // is given), so that the default never oversubscribes them.
  options.jobs = std::min(tilekit::platform::usable_processors(), max_jobs);

  std::string format = "bmp";
  std::string jobs;
  std::string shard;
  CLI::App* tilejoin = app.add_subcommand("tilejoin", "Atlases of 32-pixel bordered tiles, each with its layer table");
  CLI::App* tilejoin2 = app.add_subcommand("tilejoin2", "Grid maps, each with its two atlases of 16-pixel tiles");
  // The paths may be left out when --files-from names the jobs.
  tilejoin->add_option("paths", options.paths, "Atlases (.bmp) or directories")->type_name("PATH");
  tilejoin2->add_option("paths", options.paths, "Grid maps or directories")->type_name("PATH");
  add_options(*tilejoin, options, format, jobs, shard);
  add_options(*tilejoin2, options, format, jobs, shard);

  // The summary of a split's reports.
  CLI::App* summary = app.add_subcommand("summary", "One summary of the reports of the shares of a split, and what does not add up");
  app.footer(main_footer());
  tilejoin->footer(conversion_footer("tilejoin", "maps", tilejoin_rule));
  tilejoin2->footer(conversion_footer("tilejoin2", "data", tilejoin2_rule));
  summary->footer(summary_footer);
  summary->add_flag("--failed", options.failed_only,
                    "Print the failed and interrupted jobs as -n lines (for --files-from -); the summary goes to standard error");
  summary->add_option("reports", options.reports, "The reports (--report) of the shares")->required()->type_name("REPORT");

  // The pages of a split's reports.
  CLI::App* gallery = app.add_subcommand("gallery", "HTML pages of the maps of reports, with the thumbnails in DIR");
  gallery->footer(gallery_footer);
  gallery->add_option("dir", options.gallery_dir, "The gallery's folder")->required()->type_name("DIR");
  gallery->add_option("reports", options.reports, "The reports (--report) of the runs")->required()->type_name("REPORT");

  // The first argument names the subcommand, unless it is an option (--help, --version).
  const std::vector<std::string> subcommand_names{"tilejoin", "tilejoin2", "summary", "gallery"};
  std::string usage;
  if (argc < 2) {
    usage = "tilebatch: no subcommand; give tilejoin, tilejoin2, summary or gallery";
  } else if (argv[1][0] != '-' &&
             std::find(subcommand_names.begin(), subcommand_names.end(), argv[1]) == subcommand_names.end()) {
    const std::string near = closest(argv[1], subcommand_names);
    usage = near.empty()
                ? tilekit::format_string("tilebatch: unknown subcommand %s; the subcommands are tilejoin, tilejoin2, summary and gallery",
                                         argv[1])
                : tilekit::format_string("tilebatch: unknown subcommand %s; did you mean %s?", argv[1], near.c_str());
  }
  if (usage.empty()) {
    try {
      app.parse(argc, argv);
      if (!summary->parsed() && !gallery->parsed() && options.paths.empty() && options.files_from.empty()) {
        throw CLI::RequiredError("paths");
      }
      if (options.report_path == "-" && options.dry_run) {
        usage = "tilebatch: --report - writes the report on standard output, where -n writes its jobs: give "
                  "--report a file";
      }
    } catch (const CLI::ParseError& error) {
      const std::vector<CLI::App*> subcommands{tilejoin, tilejoin2, summary, gallery};
      CLI::App* parsed = &app;
      for (CLI::App* subcommand : subcommands) {
        if (subcommand->parsed()) parsed = subcommand;
      }
      if (error.get_exit_code() == 0) {
#ifdef _WIN32
        // The parser's narrow text would show in a console's code page; through the platform's
        // streams it shows as spelt there, and goes out as the same bytes elsewhere.
        std::ostringstream out;
        std::ostringstream err;
        app.exit(error, out, err);
        tilekit::platform::write_output_stream(out.str());
        tilekit::platform::write_error_stream(err.str());
#else
        app.exit(error, std::cout, std::cerr);
#endif
        return 0;
      }
      // The unknown words first: they explain the errors that follow from them (a value taken as
      // a path, a path missing).
      usage = unknown_option_message(app, subcommands, argc, argv);
      if (usage.empty() && parsed != &app) usage = unknown_option_message(*parsed, subcommands, argc, argv);
      if (usage.empty() && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        usage = missing_value_message(*parsed, error.what());
      }
      if (usage.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        if (parsed == summary) {
          usage = "tilebatch: summary needs the reports of the shares (REPORT ...)";
        } else if (parsed == gallery) {
          usage = "tilebatch: gallery needs its folder and the reports (DIR REPORT ...)";
        } else if (parsed != &app) {
          usage = "tilebatch: " + parsed->get_name() + " needs maps or directories (PATH ...), or --files-from";
        }
      }
      if (usage.empty()) usage = error.what();
    }
  }
  if (!usage.empty()) {
    tilekit::platform::write_error_stream(usage + "\nRun with --help for more information.\n");
    return usage_status;
  }
  if (summary->parsed()) {
    options.summary = true;
    return -1;
  }
  if (gallery->parsed()) {
    options.gallery = true;
    return -1;
  }
  options.program = tilejoin2->parsed() ? Program::tilejoin2 : Program::tilejoin;
  options.format = format == "png" ? Format::png : Format::bmp;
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
    if (options.files_from != "-" && !options.report_path.empty() && options.report_path != "-" &&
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
