// Discovery of jobs, shards, conflicts and the up-to-date check.
#include "jobs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tilekit/bytes.h"
#include "tilekit/input.h"
#include "tilekit/layers.h"
#include "tilekit/platform.h"
#include "tilekit/text.h"
#include "paths.h"

namespace tilebatch {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The partner files of a map, named by the programs' "auto" rule, in the map's directory.
std::vector<std::string> partners_of(const std::string& map, Program program) {
  const std::string directory = directory_of(map);
  if (program == Program::tilejoin) return {directory + tilekit::numbered_name(map, 1, "")};
  return {directory + tilekit::numbered_name(map, -2, ".bmp"), directory + tilekit::numbered_name(map, -1, ".bmp")};
}

// True when the file name fits the program's maps: decimal digits and ".bmp" (tilejoin); decimal
// digits with at most one extension, neither ".bmp" nor ".png" in any case (tilejoin2). The
// pictures that tilebatch writes never fit.
bool map_name(const std::string& name, Program program) {
  const std::size_t dot = name.find('.');
  const std::string_view number = std::string_view(name).substr(0, dot);
  if (!all_digits(number)) return false;
  if (program == Program::tilejoin) return dot != std::string::npos && name.substr(dot) == ".bmp";
  if (dot == std::string::npos) return true;
  // Spelt in any case, since some file systems do not tell them apart.
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension.size() > 1 && extension.find('.', 1) == std::string::npos && extension != ".bmp" &&
         extension != ".png";
}

Job make_job(const std::string& map, const std::string& relative, const Options& options) {
  Job job{map, partners_of(map, options.program), {}};
  job.output_base = options.output_dir.empty() ? tilekit::path_stem(map, false)
                                               : join_path(options.output_dir, tilekit::path_stem(relative, false));
  return job;
}

// Adds the maps in `directory` (relative: its path below the argument) and, recursing, below it.
void scan_directory(const std::string& directory, const std::string& relative, const Options& options,
                    std::vector<Job>& jobs, std::vector<std::string>& errors) {
  std::error_code error;
  files::directory_iterator entries(native_path(directory), error);
  if (error) {
    errors.push_back(tilekit::format_string("tilebatch: Could not read the directory %s (%s)\n", directory.c_str(),
                                            error.message().c_str()));
    return;
  }
  std::vector<std::string> names;
  std::vector<std::string> folders;
  for (; entries != files::directory_iterator(); entries.increment(error)) {
    const files::directory_entry& entry = *entries;
    const std::string name = utf8_path(entry.path().filename());
    std::error_code status_error;
    if (entry.is_regular_file(status_error)) {
      if (map_name(name, options.program)) names.push_back(name);
    } else if (options.recursive && entry.is_directory(status_error) && !entry.is_symlink(status_error)) {
      folders.push_back(name);
    }
  }
  if (error) {
    errors.push_back(tilekit::format_string("tilebatch: Could not read the directory %s (%s)\n", directory.c_str(),
                                            error.message().c_str()));
  }
  for (const std::string& name : names) {
    const std::string map = join_path(directory, name);
    bool complete = true;
    for (const std::string& partner : partners_of(map, options.program)) {
      std::error_code partner_error;
      if (!files::is_regular_file(native_path(partner), partner_error)) complete = false;
    }
    if (complete) jobs.push_back(make_job(map, join_path(relative, name), options));
  }
  for (const std::string& folder : folders) {
    scan_directory(join_path(directory, folder), join_path(relative, folder), options, jobs, errors);
  }
}

}  // namespace

std::vector<Job> find_jobs(const Options& options, std::vector<std::string>& errors) {
  std::vector<Job> jobs;
  for (const std::string& path : options.paths) {
    std::error_code error;
    if (files::is_directory(native_path(path), error)) {
      scan_directory(path, "", options, jobs, errors);
    } else {
      // A file is a job as it is: the run says what is wrong with it.
      jobs.push_back(make_job(path, file_name_of(path), options));
    }
  }
  // A map found twice keeps the place under -o of the first argument that found it.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.map < b.map; });
  jobs.erase(std::unique(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.map == b.map; }),
             jobs.end());
  return jobs;
}

std::vector<Job> shard_jobs(std::vector<Job> jobs, const Options& options) {
  if (options.shard_count <= 1) return jobs;
  std::vector<Job> share;
  for (std::size_t i = options.shard_index; i < jobs.size(); i += options.shard_count) share.push_back(std::move(jobs[i]));
  return share;
}

std::string find_conflict(const std::vector<Job>& jobs) {
  // Pictures are the base name with suffixes: jobs with one base write the same pictures.
  std::vector<const Job*> by_base;
  for (const Job& job : jobs) by_base.push_back(&job);
  std::sort(by_base.begin(), by_base.end(), [](const Job* a, const Job* b) {
    return a->output_base < b->output_base || (a->output_base == b->output_base && a->map < b->map);
  });
  for (std::size_t i = 1; i < by_base.size(); ++i) {
    if (by_base[i]->output_base == by_base[i - 1]->output_base) {
      return tilekit::format_string("tilebatch: %s and %s would write the same pictures (%s+...)\n",
                                    by_base[i - 1]->map.c_str(), by_base[i]->map.c_str(),
                                    by_base[i]->output_base.c_str());
    }
  }
  return {};
}

namespace {

// The identity of the file that `path` names, links followed; not known when there is none.
tilekit::platform::FileIdentity identity_of(const std::string& path) {
  tilekit::platform::FileIdentity identity;
  if (!tilekit::platform::file_identity(path.c_str(), identity)) return {};
  return identity;
}

}  // namespace

std::string find_report_clash(const std::vector<Job>& jobs, const std::string& report_path) {
  if (report_path.empty()) return {};
  const tilekit::platform::FileIdentity report = identity_of(report_path);
  if (!report.known) return {};
  const auto clash = [&](const std::string& input) {
    return tilekit::platform::same_file(identity_of(input), report)
               ? tilekit::format_string("tilebatch: The report %s would overwrite the input file %s\n",
                                        report_path.c_str(), input.c_str())
               : std::string();
  };
  for (const Job& job : jobs) {
    std::string message = clash(job.map);
    for (std::size_t i = 0; message.empty() && i < job.inputs.size(); ++i) message = clash(job.inputs[i]);
    if (!message.empty()) return message;
  }
  return {};
}

const char* picture_extension(Format format) { return format == Format::png ? ".png" : ".bmp"; }

namespace {

// Reads up to `count` bytes at `offset` of a file; false when it holds fewer.
bool read_at(const std::string& path, std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
  std::FILE* file = open_stdio(path);
  if (file == nullptr) return false;
  bool ok = seek_stdio(file, offset) && std::fread(bytes, 1, count, file) == count;
  std::fclose(file);
  return ok;
}

// The number of layers of a job's map, read from its header only; false when it cannot be read.
bool layer_count(const Job& job, Program program, std::uint32_t& count) {
  std::uint8_t field[4] = {};
  if (program == Program::tilejoin) {
    if (!read_at(job.inputs[0], 0, field, 2)) return false;
    count = tilekit::load_u16(field);
    return true;
  }
  // A grid map: its base grid, then the patch count.
  if (!read_at(job.map, 0, field, 4)) return false;
  const std::uint64_t cells = std::uint64_t{tilekit::load_u16(field)} * tilekit::load_u16(field + 2);
  if (!read_at(job.map, 4 + cells * 2, field, 2)) return false;
  count = 1 + std::uint32_t{tilekit::load_u16(field)};
  return true;
}

}  // namespace

bool up_to_date(const Job& job, const Options& options) {
  std::uint32_t layers = 0;
  if (!layer_count(job, options.program, layers)) return false;
  const tilekit::MergeSet merge_set = tilekit::build_merge_set(options.merge);
  if (!merge_set.empty() && merge_set.lower_bound(layers) != merge_set.end()) return false;
  const std::vector<std::string> pictures =
      tilekit::picture_names(layers, merge_set, job.output_base, picture_extension(options.format));
  std::error_code error;
  fs::file_time_type newest_input = files::last_write_time(native_path(job.map), error);
  if (error) return false;
  for (const std::string& input : job.inputs) {
    const fs::file_time_type time = files::last_write_time(native_path(input), error);
    if (error) return false;
    newest_input = std::max(newest_input, time);
  }
  for (const std::string& picture : pictures) {
    const fs::file_time_type time = files::last_write_time(native_path(picture), error);
    if (error || time < newest_input) return false;
  }
  return true;
}

}  // namespace tilebatch
