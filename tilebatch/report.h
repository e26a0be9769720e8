// tilebatch's report: a plan line first, then one JSON object per map, one line each, written
// with one call as the map finishes, so that a killed run leaves a valid report of what was done,
// and an end line when the run ends by itself or by a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace tilebatch {

// passed_over: a file that fits the naming rule of maps but is no job (none of its partner files
// is there); the report has it, the counts of maps do not.
enum class Outcome { converted, up_to_date, failed, interrupted, passed_over };

// What became of one map.
struct MapResult {
  std::string map;
  std::vector<std::string> inputs;
  Outcome outcome = Outcome::converted;
  std::string message;  // the refusal line without its newline; empty for none
  std::vector<std::string> pictures;
  // The pictures of a map that is up to date, as found: the report's "kept".
  std::vector<std::string> kept;
  // The run makes a gallery: its lines name the pictures as the gallery needs them ("kept",
  // "picture fields"); a run without one writes the lines as before.
  bool gallery = false;
  std::uint64_t bytes = 0;
  double seconds = 0;
  // The notes on the map's own atlases (an atlas of fewer than 24 bits), each without its newline.
  std::vector<std::string> notes;
  // The refusal as printed on standard error (failure_line in console.h); empty for none. The
  // report keeps `message`, the programs' own line.
  std::string shown_message;
};

// The report line of a result, newline included. Names that are not UTF-8 get U+FFFD in place of
// each bad byte sequence; the `job` field (the map's -n line without its newline, on every line
// but a passed-over file's) keeps their bytes escaped, as do "kept" (an up-to-date map's pictures)
// and, where a picture's name is not UTF-8, "picture fields" (the pictures so escaped).
std::string report_line(const MapResult& result);

// What a run was asked to do and found, the report's first line: what a split's shares must
// agree on.
struct Plan {
  std::string subcommand;                 // tilejoin or tilejoin2
  std::vector<std::string> merge;         // the layer numbers of -m; empty: one picture per layer
  std::string format;                     // bmp or png
  std::optional<std::string> output;      // -o as given
  bool recursive = false;
  bool force = false;
  std::uint32_t share = 1;                // K of --shard K/N, from 1
  std::uint32_t shares = 1;               // N
  std::uint64_t found = 0;                // jobs found, before sharding
  std::uint64_t jobs = 0;                 // of them in this share
  std::string digest;                     // share_keys_digest of the jobs found
  std::string started;                    // utc_time_text of the start
};

// The plan of a run of `options` whose arguments gave jobs of the share keys given (all shares,
// Job::share_key), `in_share` of them in its share; started at `start` (the search for the jobs).
Plan make_plan(const Options& options, std::vector<std::string> share_keys, std::uint64_t in_share,
               std::chrono::steady_clock::time_point start);

// FNV-1a 64 over the share keys sorted bytewise, each followed by a newline, as 16 lower-case
// hexadecimal digits: the same for every share of a split over an unchanged data set.
std::string share_keys_digest(std::vector<std::string> keys);

// "2026-01-02T03:04:05.678Z": the time in UTC, ISO 8601, to the millisecond.
std::string utc_time_text(std::chrono::system_clock::time_point time);

// The plan line, newline included.
std::string plan_line(const Plan& plan);

// What the map lines of a report add up to: the end line's counts.
struct ReportCounts {
  std::uint64_t converted = 0;
  std::uint64_t up_to_date = 0;
  std::uint64_t failed = 0;
  std::uint64_t interrupted = 0;
  std::uint64_t passed_over = 0;
  std::uint64_t pictures = 0;
  std::uint64_t bytes = 0;
};

// The end line, newline included.
std::string end_line(const ReportCounts& counts, double seconds);

class Report {
 public:
  // Opens and truncates the report file; "-" writes on standard output (a reader that has gone is
  // a write failure, as a full disk is), an empty path writes nothing. Returns false with the
  // message when it cannot be opened.
  bool open(const std::string& path, std::string& error);
  ~Report();
  // Writes the plan line; the end line's seconds count from `start`, the run's start as the
  // summary's time does.
  void begin(const Plan& plan, std::chrono::steady_clock::time_point start);
  // Writes the result's line with one write call and counts it; several threads may call it at
  // once. A write failure is kept (the first one) for failure(), and nothing is written after it,
  // so that only the last line can be cut short.
  void add(const MapResult& result);
  // Writes the end line of what was added; nothing is written after it.
  void end();
  // The first write failure's message line, or empty.
  std::string failure() const;
  // From now on add() keeps a copy of every result, written or not (the gallery's pages).
  void keep_results() { keep_results_ = true; }
  std::vector<MapResult> results() const;

 private:
  void write_locked(const std::string& line);

  mutable std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  bool standard_output_ = false;  // fd_ is standard output, left open
  std::string failure_;
  ReportCounts counts_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool ended_ = false;
  bool keep_results_ = false;
  std::vector<MapResult> results_;
};

}  // namespace tilebatch
