// tilebatch: converts whole data sets of tile maps to pictures, in parallel, as BMP or PNG,
// through the same runs as tilejoin and tilejoin2.
#include <cstdio>
#include <string>

#include "console.h"
#include "jobs.h"
#include "options.h"
#include "report.h"
#include "runner.h"
#include "tilekit/messages.h"
#include "tilekit/output_file.h"
#include "tilekit/platform.h"
#include "tilekit/program.h"
#include "tilekit/text.h"

namespace {

// Writes the dry run's lines: each job's map, then its inputs, separated by tabs.
void print_jobs(const std::vector<tilebatch::Job>& jobs) {
  std::string text;
  for (const tilebatch::Job& job : jobs) {
    text += job.map;
    for (const std::string& input : job.inputs) text += "\t" + input;
    text += "\n";
  }
  // On a Windows console through its wide output, so that the names show as spelt.
  tilekit::platform::write_output_stream(text);
}

int run(int argc, char** argv, const tilekit::InputFiles&) {
  tilebatch::Options options;
  const int parsed = tilebatch::parse_command_line(argc, argv, options);
  if (parsed >= 0) return parsed;
  if (!tilebatch::format_supported(options.format)) {
    tilekit::print_message("tilebatch: PNG pictures cannot be written by this build (it has no PNG library); use --format bmp");
    return tilebatch::usage_status;
  }

  std::vector<std::string> errors;
  const std::vector<tilebatch::Job> all_jobs = tilebatch::find_jobs(options, errors);
  for (const std::string& error : errors) tilekit::print_message(error);
  const std::string conflict = tilebatch::find_conflict(all_jobs);
  if (!conflict.empty()) {
    tilekit::print_message(conflict);
    return tilebatch::usage_status;
  }
  const std::string clash = tilebatch::find_report_clash(all_jobs, options.report_path);
  if (!clash.empty()) {
    tilekit::print_message(clash);
    return tilebatch::usage_status;
  }
  const std::vector<tilebatch::Job> jobs = tilebatch::shard_jobs(all_jobs, options);

  if (options.dry_run) {
    std::vector<tilebatch::Job> pending;
    for (const tilebatch::Job& job : jobs) {
      if (options.force || !tilebatch::up_to_date(job, options)) pending.push_back(job);
    }
    print_jobs(pending);
    return errors.empty() ? 0 : 1;
  }

  tilebatch::Report report;
  std::string report_error;
  if (!report.open(options.report_path, report_error)) {
    tilekit::print_message(report_error);
    return 1;
  }
  tilebatch::Console console(!options.quiet && tilebatch::error_stream_is_terminal(), jobs.size());
  tilebatch::run_jobs(jobs, options, report, console);
  const tilebatch::Tally tally = console.close();
  const std::string report_failure = report.failure();
  if (!report_failure.empty()) tilekit::print_message(report_failure);
  if (tilebatch::stop_signal() != 0) tilebatch::end_by_stop_signal();
  return tally.failed == 0 && errors.empty() && report_failure.empty() ? 0 : 1;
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
