// tilebatch's jobs: found from the paths of the command line, split into shards, checked for
// pictures that two jobs would write or that would replace an input or the report, and for
// pictures that are already up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "paths.h"

namespace tilebatch {

// One map and what it takes. Discovery keeps only paths: the files are read when the job runs.
struct Job {
  FilePath map;  // the job's file: the atlas (tilejoin) or the grid map (tilejoin2)
  // The partner files, named by the "auto" rule in the map's directory, or as a line of
  // --files-from names them.
  std::vector<FilePath> inputs;
  FilePath output_base;  // the pictures' path less "+NNN" and the extension
  // Where the pictures go, for comparing: the identity of the folder of output_base (or of its
  // nearest existing folder, with the rest of the path), then the name.
  std::string picture_place;
  std::string refusal;  // when set, the job fails with this line without running
  // What gives the job its share of --shard: the map's path relative to the folder argument it
  // was found in, or as written for a file argument or a line of --files-from; "/" separates its
  // folders on every system.
  std::string share_key;
  // The pictures it would write, told from its map's header by check_pictures; none when they
  // cannot be told (the map is no regular file, or cannot be read, or a merge index names no
  // layer of it: the run says why it fails).
  std::optional<std::vector<FilePath>> pictures;
  // One of those pictures was not there when check_pictures looked: the job is not up to date,
  // and up_to_date asks the system nothing more.
  bool picture_missing = false;
};

// What the command line's paths hold.
struct FoundJobs {
  // The jobs, sorted by map path (bytewise), each once.
  std::vector<Job> jobs;
  // Files of a folder that fit the naming rule but have none of their partner files, sorted;
  // passed over.
  std::vector<Job> no_partners;
  std::uint64_t picture_names = 0;  // file arguments named like pictures, passed over
  std::uint64_t not_found = 0;      // arguments that do not exist
  // The message lines of arguments not found, folders that could not be read and files that
  // could not be examined, as found.
  std::vector<std::string> errors;
};

// The jobs of the command line's paths, then of the lines of --files-from (options.listed). A
// file argument is one job whatever its name, unless it is named like a picture; a directory
// gives each file in it (with -r, below it) that fits the program's naming rule and has at least
// one of its partner files; a listed line is one job whatever its name, with the partners it
// names. A map under several names is one job, under its first one, when the names would write
// the same pictures too. `found`, when given, is told the count of jobs found so far as each is
// found (names of one map counted).
FoundJobs find_jobs(const Options& options, const std::function<void(std::uint64_t)>& found = {});

// True when the file name is a picture's: it ends in "+" and three or more digits, once or more,
// then ".bmp" or ".png" in any letter case.
bool named_like_picture(const std::string& name);

// The line that says that the arguments hold no job: it names them and the naming rule, and
// suggests -r when a folder below one of them holds maps.
std::string nothing_found_message(const Options& options);

// The message that refuses -o when it names something other than a folder; empty otherwise.
std::string find_output_clash(const Options& options);

// FNV-1a, 64 bits, over the bytes of `text`; from `hash`, the hash of what came before, to
// continue one over several texts.
inline constexpr std::uint64_t fnv1a_64_basis = 0xcbf29ce484222325;
std::uint64_t fnv1a_64(std::string_view text, std::uint64_t hash = fnv1a_64_basis);

// The share of a job (from 1) among `shares`: fnv1a_64(share_key) mod shares + 1, so that a map
// added or removed moves no other job, and machines that mount the data set at different places
// agree.
std::uint32_t share_of(const Job& job, std::uint32_t shares);

// The jobs of share options.shard_index + 1 of options.shard_count, in their order.
std::vector<Job> shard_jobs(std::vector<Job> jobs, const Options& options);

// An empty text when no two jobs would write the same picture, else the message that refuses
// the batch.
std::string find_conflict(const std::vector<Job>& jobs);

// An empty text when the report file (truncated when the run starts) is none of the jobs' input
// files, else the message that refuses the batch: a mistyped --report never destroys a map.
std::string find_report_clash(const std::vector<Job>& jobs, const std::string& report_path);

// Tells every job's pictures from its map's header (job.pictures) and checks them before any job
// runs.
// A job with a picture over the input of another job gets the programs' refusal for it, naming
// the picture and the input (a job's own inputs are the programs' to check when the job runs).
// Returns the message that refuses the batch when the report path is one of the pictures, else
// an empty text.
std::string check_pictures(std::vector<Job>& jobs, const Options& options);

// Makes the folder of the job's pictures under -o, if needed; the refusal line of the job when it
// cannot be made, else an empty text.
std::string make_output_folder(const Job& job);

// The file name extension of the pictures in `format`.
const char* picture_extension(Format format);

// True when every picture the job would write (job.pictures, as check_pictures told them) exists
// and is not older than any of its inputs. A map whose pictures were not told is not up to date:
// the job runs and says why it fails, or reads its piped input.
bool up_to_date(const Job& job);

}  // namespace tilebatch
