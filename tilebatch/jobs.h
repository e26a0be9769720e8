// tilebatch's jobs: found from the paths of the command line, split into shards, checked for
// pictures that two jobs would write, and for pictures that are already up to date.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace tilebatch {

// One map and what it takes. Discovery keeps only paths: the files are read when the job runs.
struct Job {
  std::string map;                  // the job's file: the atlas (tilejoin) or the grid map (tilejoin2)
  std::vector<std::string> inputs;  // the partner files, named by the "auto" rule in the map's directory
  std::string output_base;          // the pictures' path less "+NNN" and the extension
};

// The jobs of the command line's paths, sorted by map path (bytewise), each once. A file
// argument is one job; a directory gives each regular file in it (with -r, below it) that fits
// the program. A directory that cannot be read adds its message to `errors`.
std::vector<Job> find_jobs(const Options& options, std::vector<std::string>& errors);

// The jobs of share options.shard_index + 1 of options.shard_count: job i goes to share i mod N + 1.
std::vector<Job> shard_jobs(std::vector<Job> jobs, const Options& options);

// An empty text when no two jobs would write the same picture, else the message that refuses
// the batch.
std::string find_conflict(const std::vector<Job>& jobs);

// An empty text when the report file (truncated when the run starts) is none of the jobs' input
// files, else the message that refuses the batch: a mistyped --report never destroys a map.
std::string find_report_clash(const std::vector<Job>& jobs, const std::string& report_path);

// The file name extension of the pictures in `format`.
const char* picture_extension(Format format);

// True when every picture the job would write exists and is not older than any of its inputs.
// A map whose pictures cannot be told (it cannot be read, or a merge index names no layer of it)
// is not up to date: the job runs and says why it fails.
bool up_to_date(const Job& job, const Options& options);

}  // namespace tilebatch
