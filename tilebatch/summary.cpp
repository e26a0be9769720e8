// Reading the reports of a split (nlohmann-json) and adding them up.
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <tuple>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "console.h"
#include "job_lines.h"
#include "options.h"
#include "report.h"
#include "tilekit/program/messages.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

namespace tilebatch {

namespace {

using tilekit::counted;
using tilekit::format_string;
using Json = nlohmann::json;

// Brackets a report line nests at most: its own objects and arrays take 3.
constexpr int max_nesting = 16;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// The plan line's fields, as a summary compares them.
struct ReadPlan {
  std::string version;
  std::string subcommand;
  std::string merge;  // the layer numbers joined by commas
  std::string format;
  std::optional<std::string> output;
  bool recursive = false;
  bool force = false;
  std::uint32_t share = 0;
  std::uint32_t shares = 0;
  std::uint64_t found = 0;
  std::uint64_t jobs = 0;
  std::string digest;
  std::string started;
};

// What one report file holds.
struct ReadReport {
  std::string path;
  std::size_t order = 0;  // on the command line
  bool has_plan = false;
  ReadPlan plan;
  bool ended = false;    // its end line is there
  bool cut = false;      // its last line has no newline: cut short
  ReportCounts counts;   // of its map lines
  std::uint64_t job_lines = 0;            // map lines of jobs (all but the files passed over)
  std::vector<std::string> failures;      // the failed maps' lines: the map, then the message
  std::vector<std::string> reruns;        // the -n lines of the failed and interrupted jobs, newline included
  std::vector<std::string> passed_names;  // the first passed_over_names_shown files passed over
  bool keep_maps = false;                 // keep every map line in `maps`
  std::vector<MapResult> maps;

  bool complete() const {
    return has_plan && ended && !cut && counts.interrupted == 0 && job_lines >= plan.jobs;
  }
};

// False when the brackets of the line, outside its strings, nest deeper than `limit`: such a line
// is no report's, and is not parsed.
bool nesting_within(std::string_view line, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool is_count(const Json& value) { return value.is_number_unsigned(); }

// The plan's fields from its line; false when it is no plan as tilebatch writes them.
bool read_plan(const Json& line, ReadPlan& plan) {
  if (!line.is_object() || line.size() != 1 || !line.contains("plan") || !line["plan"].is_object()) return false;
  const Json& p = line["plan"];
  for (const char* name : {"version", "subcommand", "format", "digest", "started"}) {
    if (!p.contains(name) || !p[name].is_string()) return false;
  }
  for (const char* name : {"recursive", "force"}) {
    if (!p.contains(name) || !p[name].is_boolean()) return false;
  }
  for (const char* name : {"share", "shares", "found", "jobs"}) {
    if (!p.contains(name) || !is_count(p[name])) return false;
  }
  if (!p.contains("merge") || !p["merge"].is_array() || !p.contains("output") ||
      !(p["output"].is_string() || p["output"].is_null())) {
    return false;
  }
  plan.version = p["version"].get<std::string>();
  plan.subcommand = p["subcommand"].get<std::string>();
  plan.format = p["format"].get<std::string>();
  plan.digest = p["digest"].get<std::string>();
  plan.started = p["started"].get<std::string>();
  plan.recursive = p["recursive"].get<bool>();
  plan.force = p["force"].get<bool>();
  for (const Json& item : p["merge"]) {
    if (!is_count(item)) return false;
    plan.merge += (plan.merge.empty() ? "" : ",") + std::to_string(item.get<std::uint64_t>());
  }
  if (p["output"].is_string()) plan.output = p["output"].get<std::string>();
  const std::uint64_t share = p["share"].get<std::uint64_t>();
  const std::uint64_t shares = p["shares"].get<std::uint64_t>();
  if (share < 1 || share > shares || shares > UINT32_MAX) return false;
  plan.share = static_cast<std::uint32_t>(share);
  plan.shares = static_cast<std::uint32_t>(shares);
  plan.found = p["found"].get<std::uint64_t>();
  plan.jobs = p["jobs"].get<std::uint64_t>();
  return plan.jobs <= plan.found;
}

// The texts of a line's array of strings, each read back from its -n field when `escaped`; false
// when the field is there and is no such array.
bool read_texts(const Json& line, const char* name, bool escaped, std::vector<std::string>& texts) {
  if (!line.contains(name)) return true;
  if (!line[name].is_array()) return false;
  texts.clear();
  for (const Json& item : line[name]) {
    if (!item.is_string()) return false;
    std::string text = item.get<std::string>();
    if (escaped && !unescape_field(item.get<std::string>(), text)) return false;
    texts.push_back(std::move(text));
  }
  return true;
}

// Keeps a map line as a result, with the paths' own bytes where the line has them (the job's
// fields `paths`, "picture fields", "kept"); false when a field is wrong.
bool keep_map(const Json& line, const std::vector<std::string>& paths, ReadReport& report) {
  MapResult result;
  const std::string status = line["status"].get<std::string>();
  result.outcome = status == "converted"     ? Outcome::converted
                   : status == "up to date"  ? Outcome::up_to_date
                   : status == "failed"      ? Outcome::failed
                   : status == "interrupted" ? Outcome::interrupted
                                             : Outcome::passed_over;
  result.map = paths.empty() ? line["map"].get<std::string>() : paths[0];
  if (!paths.empty()) result.inputs.assign(paths.begin() + 1, paths.end());
  if (line["message"].is_string()) result.message = line["message"].get<std::string>();
  result.bytes = line["bytes"].get<std::uint64_t>();
  if (!read_texts(line, "pictures", false, result.pictures) || !read_texts(line, "picture fields", true, result.pictures) ||
      !read_texts(line, "kept", true, result.kept) || !read_texts(line, "notes", false, result.notes)) {
    return false;
  }
  report.maps.push_back(std::move(result));
  return true;
}

// Counts a map line into the report; false when it is no map line as tilebatch writes them.
bool read_map_line(const Json& line, ReadReport& report) {
  if (!line.is_object() || !line.contains("map") || !line["map"].is_string() || !line.contains("status") ||
      !line["status"].is_string() || !line.contains("pictures") || !line["pictures"].is_array() ||
      !line.contains("bytes") || !is_count(line["bytes"]) || !line.contains("message") ||
      !(line["message"].is_string() || line["message"].is_null())) {
    return false;
  }
  const std::string status = line["status"].get<std::string>();
  const std::string map = line["map"].get<std::string>();
  ReportCounts& counts = report.counts;
  if (status == "passed over") {
    if (report.keep_maps && !keep_map(line, {}, report)) return false;
    counts.passed_over = add_saturating(counts.passed_over, 1);
    if (report.passed_names.size() < passed_over_names_shown) report.passed_names.push_back(map);
    return true;
  }
  // A job's line names its -n line, which must read back.
  std::vector<std::string> paths;
  if (!line.contains("job") || !line["job"].is_string() || !read_job_line(line["job"].get<std::string>(), paths)) {
    return false;
  }
  if (status == "converted") {
    counts.converted = add_saturating(counts.converted, 1);
  } else if (status == "up to date") {
    counts.up_to_date = add_saturating(counts.up_to_date, 1);
  } else if (status == "failed") {
    counts.failed = add_saturating(counts.failed, 1);
    const std::string message = line["message"].is_string() ? line["message"].get<std::string>() : "failed";
    const bool named = message.size() > map.size() + 1 && message.compare(0, map.size(), map) == 0 &&
                       message.compare(map.size(), 2, ": ") == 0;
    report.failures.push_back(named ? message : map + ": " + message);
  } else if (status == "interrupted") {
    counts.interrupted = add_saturating(counts.interrupted, 1);
  } else {
    return false;
  }
  if (status == "failed" || status == "interrupted") report.reruns.push_back(line["job"].get<std::string>() + "\n");
  if (report.keep_maps && !keep_map(line, paths, report)) return false;
  report.job_lines = add_saturating(report.job_lines, 1);
  counts.pictures = add_saturating(counts.pictures, line["pictures"].size());
  counts.bytes = add_saturating(counts.bytes, line["bytes"].get<std::uint64_t>());
  return true;
}

// Takes line `number` (from 1, its newline dropped) of the report; false with the message when
// the file is no report.
bool take_line(std::string_view text, std::uint64_t number, ReadReport& report, std::string& error) {
  const auto refuse = [&](const char* why) {
    error = format_string("tilebatch: %s is no report: line %llu %s", report.path.c_str(), ull(number), why);
    return false;
  };
  if (!nesting_within(text, max_nesting)) return refuse("is not JSON");
  const Json line = Json::parse(text.begin(), text.end(), nullptr, false);
  if (line.is_discarded()) return refuse("is not JSON");
  if (number == 1) {
    if (!read_plan(line, report.plan)) return refuse("is no plan");
    report.has_plan = true;
    return true;
  }
  if (report.ended || !line.is_object() || line.contains("plan")) return refuse("is no report line");
  if (line.size() == 1 && line.contains("end")) {
    if (!line["end"].is_object()) return refuse("is no report line");
    report.ended = true;
    return true;
  }
  if (!read_map_line(line, report)) return refuse("is no report line");
  return true;
}

// Reads a report file; false with the message when it cannot be read or is no report.
bool read_report(ReadReport& report, std::string& error) {
  namespace p = tilekit::platform;
  const int fd = p::open_file(report.path.c_str(), p::open_read_only | p::open_binary, 0);
  if (fd < 0) {
    error = format_string("tilebatch: Could not open %s (%s)", report.path.c_str(), p::error_text(errno).c_str());
    return false;
  }
  std::vector<char> buffer(std::size_t{1} << 16);
  std::string line;
  std::uint64_t number = 0;
  bool ok = true;
  for (;;) {
    const std::int64_t n = p::read_some(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = format_string("tilebatch: Could not read %s (%s)", report.path.c_str(), p::error_text(errno).c_str());
      ok = false;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (ok && !chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline;
      if (line.size() + take > max_report_line) {
        error = format_string("tilebatch: %s is no report: line %llu is longer than 1 MiB", report.path.c_str(),
                              ull(number + 1));
        ok = false;
        break;
      }
      line.append(chunk.substr(0, take));
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      ok = take_line(line, ++number, report, error);
      line.clear();
    }
    if (!ok) break;
  }
  p::close_file(fd);
  // A last line without its newline was cut short (a full disk): the report ends before it.
  if (ok && !line.empty()) report.cut = true;
  return ok;
}

using Range = std::pair<std::uint32_t, std::uint32_t>;  // shares from first to second

// "share 3", "shares 1 and 3", "shares 1-4, 6 and 9": the sorted ranges of shares given.
std::string ranges_text(const std::vector<Range>& ranges) {
  std::string text = ranges.size() == 1 && ranges[0].first == ranges[0].second ? "share " : "shares ";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) text += i + 1 == ranges.size() ? " and " : ", ";
    text += std::to_string(ranges[i].first);
    if (ranges[i].second != ranges[i].first) text += format_string("-%u", ranges[i].second);
  }
  return text;
}

// The same for sorted shares, consecutive ones joined into ranges.
std::string shares_text(const std::vector<std::uint32_t>& shares) {
  std::vector<Range> ranges;
  for (const std::uint32_t share : shares) {
    if (!ranges.empty() && ranges.back().second + 1 == share) {
      ranges.back().second = share;
    } else {
      ranges.push_back({share, share});
    }
  }
  return ranges_text(ranges);
}

// The plan's items that differ from `other`'s, as command-line words. The output folder is not
// among them: a task may write under a folder of its own (a local disk, a quota) and the split
// still converts every map once.
std::vector<std::string> plan_items(const ReadPlan& plan, const ReadPlan& other) {
  std::vector<std::string> items;
  if (plan.version != other.version) items.push_back("tilebatch " + plan.version);
  if (plan.subcommand != other.subcommand) items.push_back(plan.subcommand);
  if (plan.merge != other.merge) items.push_back(plan.merge.empty() ? "no -m" : "-m " + plan.merge);
  if (plan.format != other.format) items.push_back("-f " + plan.format);
  if (plan.recursive != other.recursive) items.push_back(plan.recursive ? "-r" : "no -r");
  if (plan.force != other.force) items.push_back(plan.force ? "--force" : "no --force");
  if (plan.shares != other.shares) items.push_back(format_string("--shard %u/%u", plan.share, plan.shares));
  return items;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : separator) + items[i];
  return text;
}

// The shares of the reports grouped by a field of their plans (`field_of`), in the order each
// value is first seen: each value with its shares.
template <typename Field>
auto group_shares(const std::vector<const ReadReport*>& reports, Field field_of) {
  using Value = decltype(field_of(reports.front()->plan));
  std::vector<std::pair<Value, std::vector<std::uint32_t>>> groups;
  for (const ReadReport* report : reports) {
    const Value value = field_of(report->plan);
    const auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& known) { return known.first == value; });
    if (group == groups.end()) {
      groups.push_back({value, {report->plan.share}});
    } else {
      group->second.push_back(report->plan.share);
    }
  }
  return groups;
}

// True when `a` is newer than `b`: started later, or at the same time and later on the command
// line.
bool newer(const ReadReport& a, const ReadReport& b) {
  if (a.plan.started != b.plan.started) return a.plan.started > b.plan.started;
  return a.order > b.order;
}

// Each share's newest complete report, else its newest one, of every split among the reports: a
// split is told by its plan's job list (digest), shares and subcommand, so that the reports of
// two runs (one of each program, say) both count, and a share's reports replace one another.
std::vector<const ReadReport*> counted_of(const std::vector<ReadReport>& reports) {
  using SplitShare = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>;
  std::map<SplitShare, const ReadReport*> by_share;
  std::vector<SplitShare> order;  // the shares as the reports first name them
  for (const ReadReport& report : reports) {
    if (!report.has_plan) continue;
    const SplitShare key{report.plan.subcommand, report.plan.digest, report.plan.shares, report.plan.share};
    const auto [place, added] = by_share.emplace(key, &report);
    if (added) {
      order.push_back(key);
      continue;
    }
    const ReadReport*& chosen = place->second;
    if ((report.complete() && !chosen->complete()) ||
        (report.complete() == chosen->complete() && newer(report, *chosen))) {
      chosen = &report;
    }
  }
  std::vector<const ReadReport*> counted_reports;
  for (const SplitShare& key : order) counted_reports.push_back(by_share[key]);
  return counted_reports;
}

}  // namespace

bool read_counted_maps(const std::vector<std::string>& paths, std::vector<MapResult>& maps, std::string& error) {
  std::vector<ReadReport> reports(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    reports[i].path = paths[i];
    reports[i].order = i;
    reports[i].keep_maps = true;
    if (!read_report(reports[i], error)) return false;
  }
  maps.clear();
  for (const ReadReport* report : counted_of(reports)) maps.insert(maps.end(), report->maps.begin(), report->maps.end());
  return true;
}

int run_summary(const std::vector<std::string>& paths, bool failed_only) {
  std::vector<ReadReport> reports(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    reports[i].path = paths[i];
    reports[i].order = i;
    std::string error;
    if (!read_report(reports[i], error)) {
      tilekit::print_message(error);
      return usage_status;
    }
  }

  std::vector<std::string> problems;
  bool fails = false;
  const ReadReport* reference = nullptr;
  for (const ReadReport& report : reports) {
    if (!report.has_plan) {
      problems.push_back(format_string("tilebatch: %s ends before its plan does: not counted", report.path.c_str()));
      fails = true;
    } else if (reference == nullptr) {
      reference = &report;
    }
  }
  if (reference == nullptr) {
    for (const std::string& problem : problems) tilekit::print_message(problem);
    return 1;
  }
  const std::uint32_t shares = reference->plan.shares;

  // The reports of each share of the reference's split; a plan of another split is not counted.
  std::map<std::uint32_t, std::vector<const ReadReport*>> by_share;
  for (const ReadReport& report : reports) {
    if (!report.has_plan) continue;
    const std::vector<std::string> items = plan_items(report.plan, reference->plan);
    if (!items.empty()) {
      problems.push_back(format_string("tilebatch: the plans differ: %s (share %u of %u) has %s; %s (share %u of %u) has %s",
                                       report.path.c_str(), report.plan.share, report.plan.shares,
                                       joined(items, ", ").c_str(), reference->path.c_str(), reference->plan.share,
                                       reference->plan.shares,
                                       joined(plan_items(reference->plan, report.plan), ", ").c_str()));
      if (report.plan.shares != shares) {
        problems.push_back(format_string("tilebatch: %s is share %u of %u, of another split: not counted",
                                         report.path.c_str(), report.plan.share, report.plan.shares));
      }
      fails = true;
    }
    if (report.plan.shares == shares) by_share[report.plan.share].push_back(&report);
  }

  // Each share's newest complete report counts, else its newest one.
  std::vector<const ReadReport*> counted_reports;
  std::vector<std::string> superseded;
  std::vector<Range> missing;
  std::uint64_t next = 1;  // the first share after those seen
  for (auto& [share, group] : by_share) {
    if (next < share) missing.push_back({static_cast<std::uint32_t>(next), share - 1});
    next = std::uint64_t{share} + 1;
    const ReadReport* chosen = nullptr;
    for (const ReadReport* report : group) {
      if (chosen == nullptr || (report->complete() && !chosen->complete()) ||
          (report->complete() == chosen->complete() && newer(*report, *chosen))) {
        chosen = report;
      }
    }
    counted_reports.push_back(chosen);
    for (const ReadReport* report : group) {
      if (report == chosen) continue;
      superseded.push_back(format_string("tilebatch: share %u of %u: %s is superseded by %s", share, shares,
                                         report->path.c_str(), chosen->path.c_str()));
    }
  }
  if (next <= shares) missing.push_back({static_cast<std::uint32_t>(next), shares});
  if (!missing.empty()) {
    const bool one = missing.size() == 1 && missing[0].first == missing[0].second;
    problems.push_back(format_string("tilebatch: %s of %u %s no report", ranges_text(missing).c_str(), shares,
                                     one ? "has" : "have"));
    fails = true;
  }

  for (const ReadReport* report : counted_reports) {
    if (report->complete()) continue;
    std::vector<std::string> why;
    if (report->cut) why.push_back("a cut last line");
    if (!report->ended) why.push_back("no end line");
    if (report->counts.interrupted != 0) why.push_back(format_string("%llu interrupted", ull(report->counts.interrupted)));
    if (report->job_lines < report->plan.jobs) {
      why.push_back(format_string("%llu of %s", ull(report->job_lines), counted(report->plan.jobs, "map", "maps").c_str()));
    }
    problems.push_back(format_string("tilebatch: share %u of %u is incomplete (%s): %s", report->plan.share, shares,
                                     report->path.c_str(), joined(why, ", ").c_str()));
    fails = true;
  }

  // Every share found the same jobs, or the data set changed between their starts.
  {
    const auto by_found = group_shares(counted_reports, [](const ReadPlan& plan) { return plan.found; });
    const auto by_digest = group_shares(counted_reports, [](const ReadPlan& plan) { return plan.digest; });
    if (by_found.size() > 1) {
      std::vector<std::string> parts;
      for (std::size_t i = 0; i < by_found.size(); ++i) {
        parts.push_back(shares_text(by_found[i].second) + " found " +
                        (i == 0 ? counted(by_found[i].first, "map", "maps") : std::to_string(by_found[i].first)));
      }
      problems.push_back("tilebatch: the data set changed while the split ran: " + joined(parts, ", "));
      fails = true;
    } else if (by_digest.size() > 1) {
      std::vector<std::string> others;
      for (std::size_t i = 1; i < by_digest.size(); ++i) others.push_back(shares_text(by_digest[i].second));
      problems.push_back(format_string("tilebatch: the data set changed while the split ran: %s found other maps than %s (%s each)",
                                       shares_text(by_digest[0].second).c_str(), joined(others, ", ").c_str(),
                                       counted(by_found[0].first, "map", "maps").c_str()));
      fails = true;
    }
  }

  // Shares that wrote to different places are told where, so that their pictures can be found.
  std::vector<std::string> places;
  {
    const auto by_output = group_shares(counted_reports, [](const ReadPlan& plan) { return plan.output; });
    if (by_output.size() > 1) {
      for (const auto& [output, group] : by_output) {
        places.push_back(shares_text(group) + (output ? " under " + *output : " beside the maps"));
      }
    }
  }

  ReportCounts total;
  std::vector<std::string> failures;
  PassedOver passed;
  std::string reruns;
  for (const ReadReport* report : counted_reports) {
    const ReportCounts& c = report->counts;
    total.converted = add_saturating(total.converted, c.converted);
    total.up_to_date = add_saturating(total.up_to_date, c.up_to_date);
    total.failed = add_saturating(total.failed, c.failed);
    total.interrupted = add_saturating(total.interrupted, c.interrupted);
    total.pictures = add_saturating(total.pictures, c.pictures);
    total.bytes = add_saturating(total.bytes, c.bytes);
    passed.no_partners = add_saturating(passed.no_partners, c.passed_over);
    for (const std::string& name : report->passed_names) {
      if (passed.no_partner_names.size() < passed_over_names_shown) passed.no_partner_names.push_back(name);
    }
    failures.insert(failures.end(), report->failures.begin(), report->failures.end());
    for (const std::string& line : report->reruns) reruns += line;
  }
  if (total.failed != 0) fails = true;

  std::string text = format_string("tilebatch: %s converted, %llu up to date, %llu failed",
                                   counted(total.converted, "map", "maps").c_str(), ull(total.up_to_date),
                                   ull(total.failed));
  if (total.interrupted != 0) text += format_string(", %llu interrupted", ull(total.interrupted));
  text += format_string("; %s, %llu bytes (%s) in %llu of %s\n", counted(total.pictures, "picture", "pictures").c_str(),
                        ull(total.bytes), size_text(static_cast<double>(total.bytes)).c_str(),
                        ull(counted_reports.size()), counted(shares, "share", "shares").c_str());
  text += passed_over_text(passed);
  for (const std::string& line : superseded) text += tilekit::message_line(line);
  if (!places.empty()) text += tilekit::message_line("tilebatch: the shares wrote their pictures to different places: " + joined(places, ", "));
  for (const std::string& problem : problems) text += tilekit::message_line(problem);
  if (!failures.empty()) {
    text += format_string("%s:\n", counted(failures.size(), "map failed", "maps failed").c_str());
    for (const std::string& failure : failures) text += tilekit::message_line(failure);
  }
  if (failed_only) {
    tilekit::platform::write_output_stream(reruns);
    tilekit::platform::write_error_stream(text);
  } else {
    tilekit::platform::write_output_stream(text);
  }
  return fails ? 1 : 0;
}

}  // namespace tilebatch
