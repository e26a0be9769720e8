// The JSON lines report (nlohmann-json; objects keep their fields in the order written).
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <nlohmann/json.hpp>

#include "job_lines.h"
#include "jobs.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

namespace tilebatch {

namespace {

// Builds the lines of the JSON report as strings and writes them to a file or standard output. The
// free functions turn a plan, a map's result or the totals into one line each and touch no shared
// state. Report owns the descriptor, the running counts and the first failure, which its mutex
// guards while several threads add results. The expected order of calls is open, begin, any number
// of add calls, then end; with no descriptor open the later calls write nothing.
const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::converted: return "converted";
    case Outcome::up_to_date: return "up to date";
    case Outcome::failed: return "failed";
    case Outcome::interrupted: return "interrupted";
    case Outcome::passed_over: return "passed over";
  }
  return "failed";
}

using Json = nlohmann::ordered_json;

// An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so the
// one appended here is the only raw newline. The replace handler matters because the library's
// default, strict, throws on text that is not UTF-8.
std::string dump_line(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Rounds to the millisecond by adding a half and truncating: 1.2346 becomes 1235.1, then 1235,
// then 1.235. The half is right only for values that are not negative.
double rounded_seconds(double seconds) { return static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000; }

}  // namespace

std::string report_line(const MapResult& result) {
  Json line;
  line["map"] = result.map;
  line["inputs"] = result.inputs;
  if (result.outcome != Outcome::passed_over) {
    std::string job = job_line(result.map, result.inputs);
    job.pop_back();  // the newline
    line["job"] = job;
  }
  line["status"] = outcome_name(result.outcome);
  // No message is written as null, not as an empty string, so the field is present on every line.
  line["message"] = result.message.empty() ? Json(nullptr) : Json(result.message);
  line["notes"] = result.notes;
  line["pictures"] = result.pictures;
  if (result.gallery && result.outcome == Outcome::up_to_date) {
    Json kept = Json::array();
    for (const std::string& picture : result.kept) kept.push_back(escape_field(picture));
    line["kept"] = kept;
  }
  // One name that escaping changes is enough to bring the field in, and it then lists every
  // picture, so its entries match those of "pictures" by position.
  if (result.gallery && std::any_of(result.pictures.begin(), result.pictures.end(),
                  [](const std::string& picture) { return escape_field(picture) != picture; })) {
    Json fields = Json::array();
    for (const std::string& picture : result.pictures) fields.push_back(escape_field(picture));
    line["picture fields"] = fields;
  }
  line["bytes"] = result.bytes;
  line["seconds"] = rounded_seconds(result.seconds);
  return dump_line(line);
}

Plan make_plan(const Options& options, std::vector<std::string> share_keys, std::uint64_t in_share,
               std::chrono::steady_clock::time_point start) {
  Plan plan;
  plan.subcommand = options.program == Program::tilejoin2 ? "tilejoin2" : "tilejoin";
  plan.merge = options.merge;
  plan.format = options.format == Format::png ? "png" : "bmp";
  if (!options.output_dir.empty()) plan.output = options.output_dir;
  plan.recursive = options.recursive;
  plan.force = options.force;
  // The index counts from 0 and the report from 1: index 0 of 4 is written as share 1 of 4.
  plan.share = options.shard_index + 1;
  plan.shares = options.shard_count;
  // The size has to be read before the keys are moved into the digest below.
  plan.found = share_keys.size();
  plan.jobs = in_share;
  plan.digest = share_keys_digest(std::move(share_keys));
  // A steady clock has no calendar date, so the time elapsed since the start is taken off the
  // present wall-clock time.
  const auto since_start = std::chrono::steady_clock::now() - start;
  plan.started = utc_time_text(std::chrono::system_clock::now() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(since_start));
  return plan;
}

std::string share_keys_digest(std::vector<std::string> keys) {
  // Sorting makes the digest independent of the order in which the jobs were found.
  std::sort(keys.begin(), keys.end());
  std::uint64_t hash = fnv1a_64_basis;  // continued over every key and its newline
  // The inner call hashes the key onto the running value and the outer one adds the newline. The
  // newline keeps the keys "ab", "c" apart from "a", "bc".
  for (const std::string& key : keys) hash = fnv1a_64("\n", fnv1a_64(key, hash));
  return tilekit::format_string("%016llx", static_cast<unsigned long long>(hash));
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // millisecond before the epoch gives the previous day at 23:59:59.999.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::milliseconds> clock{ms - day};
  return tilekit::format_string("%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                static_cast<long long>(clock.hours().count()),
                                static_cast<long long>(clock.minutes().count()),
                                static_cast<long long>(clock.seconds().count()),
                                static_cast<long long>(clock.subseconds().count()));
}

std::string plan_line(const Plan& plan) {
  Json fields;
  fields["version"] = version;
  fields["subcommand"] = plan.subcommand;
  Json merge = Json::array();
  // The numbers go out as JSON numbers, not strings; stoull throws on an item that does not start
  // with one.
  for (const std::string& item : plan.merge) merge.push_back(std::stoull(item));
  fields["merge"] = merge;
  fields["format"] = plan.format;
  fields["output"] = plan.output ? Json(*plan.output) : Json(nullptr);
  fields["recursive"] = plan.recursive;
  fields["force"] = plan.force;
  fields["share"] = plan.share;
  fields["shares"] = plan.shares;
  fields["found"] = plan.found;
  fields["jobs"] = plan.jobs;
  fields["digest"] = plan.digest;
  fields["started"] = plan.started;
  Json line;
  // The single outer key tells this line from the map lines, which have "map" at the top level.
  line["plan"] = fields;
  return dump_line(line);
}

std::string end_line(const ReportCounts& counts, double seconds) {
  Json fields;
  fields["converted"] = counts.converted;
  fields["up to date"] = counts.up_to_date;
  fields["failed"] = counts.failed;
  fields["interrupted"] = counts.interrupted;
  fields["passed over"] = counts.passed_over;
  fields["pictures"] = counts.pictures;
  fields["bytes"] = counts.bytes;
  fields["seconds"] = rounded_seconds(seconds);
  Json line;
  line["end"] = fields;
  return dump_line(line);
}

bool Report::open(const std::string& path, std::string& error) {
  // The descriptor stays at -1, which begin, add and end take to mean that no report is written.
  if (path.empty()) return true;
  namespace p = tilekit::platform;
  if (path == "-") {
    path_ = "standard output";
    fd_ = 1;
    standard_output_ = true;
#ifdef _WIN32
    // The lines go out as on any other system, LF and all.
    ::_setmode(fd_, _O_BINARY);
#endif
    return true;
  }
  path_ = path;
#ifdef _WIN32
  fd_ = p::open_file(path.c_str(), p::open_write_only | p::open_create | p::open_truncate | p::open_binary,
                     p::mode_owner_read | p::mode_owner_write);
#else
  // The mode of any new file, as the pictures have.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
  if (fd_ < 0) {
    error = tilekit::format_string("tilebatch: Could not open %s (%s)\n", path.c_str(), p::error_text(errno).c_str());
    return false;
  }
  return true;
}

Report::~Report() {
  if (fd_ >= 0 && !standard_output_) tilekit::platform::close_file(fd_);
}

void Report::begin(const Plan& plan, std::chrono::steady_clock::time_point start) {
  const std::lock_guard<std::mutex> lock(mutex_);
  start_ = start;
  if (fd_ >= 0) write_locked(plan_line(plan));
}

void Report::add(const MapResult& result) {
  // Comes before the descriptor check, so results are kept even without a report file. The flag is
  // read without the lock, so it must be set before other threads start adding.
  if (keep_results_) {
    const std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
  }
  if (fd_ < 0) return;
  // The line is formatted before the lock is taken, so threads wait for each other only while
  // counting and writing.
  const std::string line = report_line(result);
  const std::lock_guard<std::mutex> lock(mutex_);
  // A result that arrives after the end line is neither counted nor written.
  if (ended_) return;
  switch (result.outcome) {
    case Outcome::converted: ++counts_.converted; break;
    case Outcome::up_to_date: ++counts_.up_to_date; break;
    case Outcome::failed: ++counts_.failed; break;
    case Outcome::interrupted: ++counts_.interrupted; break;
    case Outcome::passed_over: ++counts_.passed_over; break;
  }
  counts_.pictures += result.pictures.size();
  counts_.bytes += result.bytes;
  write_locked(line);
}

void Report::end() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || ended_) return;
  // Set under the same lock that add takes, so no map line can follow the end line and a second
  // call does nothing.
  ended_ = true;
  write_locked(end_line(counts_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()));
}

// The caller must hold mutex_, which is not recursive and so cannot be taken again here.
void Report::write_locked(const std::string& line) {
  if (!failure_.empty()) return;
  std::size_t done = 0;
  // One call writes the line; a call that stops short is continued.
  while (done < line.size()) {
    // If a line of 300 bytes is cut short at 200, the next call starts at byte 200 and asks for
    // the remaining 100.
    const std::int64_t n = tilekit::platform::write_some(fd_, line.data() + done, line.size() - done);
    // A negative return leaves its reason in errno, and an interrupted call is simply repeated. A
    // return of zero sets no reason, so EIO stands in for it and the loop cannot spin without
    // progress.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (failure_.empty()) {
        failure_ = tilekit::format_string("tilebatch: Could not write %s (%s)\n", path_.c_str(),
                                          tilekit::platform::error_text(n < 0 ? errno : EIO).c_str());
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Returns a copy made under the lock, so the caller can go through it while other threads still
// add.
std::vector<MapResult> Report::results() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return results_;
}

std::string Report::failure() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace tilebatch
