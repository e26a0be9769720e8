// tilebatch's command line: the program whose jobs it runs, the paths, and the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tilebatch {

enum class Program { tilejoin, tilejoin2 };
enum class Format { bmp, png };

struct Options {
  Program program = Program::tilejoin;
  std::vector<std::string> paths;
  std::string files_from;  // the list of --files-from ("-": standard input); empty: none
  // The jobs of that list, read by parse_command_line: each line's paths, the map first, then
  // its partner files when the line names them.
  std::vector<std::vector<std::string>> listed;
  std::vector<std::string> merge;  // the layer numbers of --merge, as given; empty: one picture per layer
  Format format = Format::bmp;
  std::string output_dir;  // empty: beside each map
  unsigned jobs = 1;
  bool recursive = false;
  bool force = false;
  bool dry_run = false;
  bool quiet = false;
  std::uint32_t shard_index = 0;  // from 0; shard_count 1 takes every job
  std::uint32_t shard_count = 1;
  std::string report_path;  // empty: no report
  std::string gallery_dir;  // --gallery, and the folder of tilebatch gallery; empty: no gallery

  // tilebatch summary [--failed] REPORT...
  bool summary = false;
  bool failed_only = false;
  std::vector<std::string> reports;

  // tilebatch gallery DIR REPORT...
  bool gallery = false;
};

// tilebatch's version, as --version and the reports' plans give it.
inline constexpr char version[] = "1.0.0";

// Exit status of a usage error.
inline constexpr int usage_status = 2;

// Reads the command line into `options`. Returns -1 to go on, else the exit status: 0 after
// --help or --version, usage_status after any error of the command line (its message printed).
int parse_command_line(int argc, char** argv, Options& options);

}  // namespace tilebatch
