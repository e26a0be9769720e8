// tilebatch: converts whole data sets of tile maps to pictures, in parallel, as BMP or PNG,
// through the same runs as tilejoin and tilejoin2.
#include <cstdio>
#include <optional>
#include <string>

#include "console.h"
#include "gallery.h"
#include "job_lines.h"
#include "jobs.h"
#include "options.h"
#include "parallel.h"
#include "report.h"
#include "runner.h"
#include "summary.h"
#include "tilekit/program/messages.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/platform/platform.h"
#include "tilekit/program/program.h"
#include "tilekit/base/text.h"

namespace {

// Writes the dry run's lines: each job's map, then its inputs, as escaped fields separated by
// tabs (job_lines.h).
void print_jobs(const std::vector<tilebatch::Job>& jobs) {
  std::string text;
  for (const tilebatch::Job& job : jobs) text += tilebatch::job_line(job.map.text(), tilebatch::texts_of(job.inputs));
  // On a Windows console through its wide output, so that the names show as spelt.
  tilekit::platform::write_output_stream(text);
}

int run(int argc, char** argv, const tilekit::InputFiles&) {
  tilebatch::Options options;
  const int parsed = tilebatch::parse_command_line(argc, argv, options);
  if (parsed >= 0) return parsed;
  if (options.summary) return tilebatch::run_summary(options.reports, options.failed_only);
  if ((options.gallery || !options.gallery_dir.empty()) && !tilebatch::format_supported(tilebatch::Format::png)) {
    tilekit::print_message("tilebatch: the gallery's thumbnails are PNG, which this build cannot write (it has no PNG library)");
    return tilebatch::usage_status;
  }
  if (options.gallery) return tilebatch::run_gallery(options.gallery_dir, options.reports);
  if (!tilebatch::format_supported(options.format)) {
    tilekit::print_message("tilebatch: PNG pictures cannot be written by this build (it has no PNG library); use --format bmp");
    return tilebatch::usage_status;
  }

  const std::string output_clash = tilebatch::find_output_clash(options);
  if (!output_clash.empty()) {
    tilekit::print_message(output_clash);
    return tilebatch::usage_status;
  }
  // The run's clock starts with the search for the jobs, which can take long on a large data set.
  tilebatch::Search search(options.quiet, tilebatch::error_stream_is_terminal());
  tilebatch::FoundJobs found = tilebatch::find_jobs(options, [&search](std::uint64_t maps) { search.found(maps); });
  search.done(found.jobs.size());
  for (const std::string& error : found.errors) tilekit::print_message(error);
  std::vector<tilebatch::Job>& all_jobs = found.jobs;
  const std::string conflict = tilebatch::find_conflict(all_jobs);
  if (!conflict.empty()) {
    tilekit::print_message(conflict);
    return tilebatch::usage_status;
  }
  // A report on standard output ("-") is no file that a job could read or write: the checks of
  // the files go without it.
  std::string report_on_output;  // "-" while the checks run
  if (options.report_path == "-") report_on_output.swap(options.report_path);
  const std::string clash = tilebatch::find_report_clash(all_jobs, options.report_path);
  if (!clash.empty()) {
    tilekit::print_message(clash);
    return tilebatch::usage_status;
  }
  // Every job's pictures against every job's inputs and the report, before the shards.
  const std::string report_over_picture = tilebatch::check_pictures(all_jobs, options);
  if (!report_over_picture.empty()) {
    tilekit::print_message(report_over_picture);
    return tilebatch::usage_status;
  }
  if (!report_on_output.empty()) options.report_path.swap(report_on_output);
  const bool nothing_found = all_jobs.empty();
  const std::size_t job_count = all_jobs.size();
  // The report's plan counts and names every job found, before sharding.
  std::vector<std::string> share_keys;
  share_keys.reserve(all_jobs.size());
  for (const tilebatch::Job& job : all_jobs) share_keys.push_back(job.share_key);
  const std::vector<tilebatch::Job> jobs = tilebatch::shard_jobs(std::move(all_jobs), options);
  const std::vector<tilebatch::Job> no_partners = tilebatch::shard_jobs(found.no_partners, options);
  const int found_status = found.errors.empty() ? 0 : 1;

  if (options.dry_run) {
    if (nothing_found) {
      tilekit::print_message(tilebatch::nothing_found_message(options));
      return 1;
    }
    std::vector<tilebatch::Job> pending;
    for (const tilebatch::Job& job : jobs) {
      if (options.force || !tilebatch::up_to_date(job)) pending.push_back(job);
    }
    print_jobs(pending);
    return found_status;
  }

  tilebatch::Report report;
  // The pages are made from the run's results, those of the files passed over included.
  std::optional<tilebatch::Gallery> gallery;
  if (!options.gallery_dir.empty()) {
    gallery.emplace(options.gallery_dir);
    report.keep_results();
  }
  std::string report_error;
  if (!report.open(options.report_path, report_error)) {
    tilekit::print_message(report_error);
    return 1;
  }
  report.begin(tilebatch::make_plan(options, std::move(share_keys), jobs.size(), search.started()), search.started());
  tilebatch::PassedOver passed;
  passed.no_partners = no_partners.size();
  passed.picture_names = found.picture_names;
  passed.arguments_not_found = found.not_found;
  for (const tilebatch::Job& map : no_partners) {
    if (passed.no_partner_names.size() < tilebatch::passed_over_names_shown) {
      passed.no_partner_names.push_back(map.map.text());
    }
    tilebatch::MapResult result;
    result.map = map.map.text();
    result.inputs = tilebatch::texts_of(map.inputs);
    result.outcome = tilebatch::Outcome::passed_over;
    result.message = "no partner files";
    report.add(result);
  }
  if (nothing_found) {
    tilekit::print_message(tilebatch::nothing_found_message(options));
    tilekit::platform::write_error_stream(tilebatch::passed_over_text(passed));
    report.end();
    const std::string report_failure = report.failure();
    if (!report_failure.empty()) tilekit::print_message(report_failure);
    return 1;
  }
  if (jobs.empty()) {
    passed.jobs_elsewhere = job_count;
    passed.share = options.shard_index + 1;
    passed.shares = options.shard_count;
  }
  const tilebatch::Progress progress = options.quiet                          ? tilebatch::Progress::none
                                       : tilebatch::error_stream_is_terminal() ? tilebatch::Progress::bar
                                                                               : tilebatch::Progress::lines;
  tilebatch::Console console(progress, jobs.size(), search.started());
  console.set_passed_over(passed);
  tilebatch::run_jobs(jobs, options, report, console, gallery ? &*gallery : nullptr);
  const tilebatch::Tally tally = console.close();
  // Also after a stop, before the process ends by its signal.
  report.end();
  const std::string report_failure = report.failure();
  if (!report_failure.empty()) tilekit::print_message(report_failure);
  bool gallery_failed = false;
  if (gallery) {
    for (const std::string& failure : gallery->failures()) tilekit::print_message(failure);
    const std::string pages_failure = tilebatch::write_pages(gallery->dir(), report.results(), &*gallery,
                                                             tilebatch::threads_within_jobs(options.jobs));
    if (!pages_failure.empty()) tilekit::print_message(pages_failure);
    gallery_failed = !gallery->failures().empty() || !pages_failure.empty();
  }
  if (tilebatch::stop_signal() != 0) tilebatch::end_by_stop_signal();
  return tally.failed == 0 && found_status == 0 && report_failure.empty() && !gallery_failed ? 0 : 1;
}

// program_main sets up the clean-up of temporary files; the stop on interruption comes after it,
// before any thread starts.
int run_batch(int argc, char** argv, const tilekit::InputFiles& files) {
  tilebatch::watch_for_stop();
  return run(argc, argv, files);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return tilekit::program_main("tilebatch", argc, argv, run_batch); }
#else
int main(int argc, char** argv) { return tilekit::program_main("tilebatch", argc, argv, run_batch); }
#endif
