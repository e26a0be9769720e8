// Discovery of jobs, shards, conflicts, the checks of pictures before the run, and the
// up-to-date check.
#include "jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "tilekit/base/bytes.h"
#include "tilekit/platform/input.h"
#include "tilekit/render/layers.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"
#include "paths.h"
#include "parallel.h"

namespace tilebatch {

// Every query of the file system goes through files:: (paths.h), which reaches paths of any
// length on Windows; fs:: serves only for the status values that it returns.
namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

char lower_case(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

std::string lower_case(std::string text) {
  for (char& c : text) c = lower_case(c);
  return text;
}

// A folder's path as shown: without the separators at its end (a root keeps its own, as "C:\"
// does on Windows, since "C:" is the drive's current folder).
std::string folder_shown(std::string folder) {
  while (folder.size() > 1 && is_separator(folder.back())) {
#ifdef _WIN32
    if (folder[folder.size() - 2] == ':') break;
#endif
    folder.pop_back();
  }
  return folder;
}

// A name as the file system compares it: on Windows without regard to letter case.
std::string name_key(const std::string& name) {
#ifdef _WIN32
  return lower_case(name);
#else
  return name;
#endif
}

// The system's reason for an error of the standard library's file calls, in the words of the
// programs' messages.
std::string reason_of(const std::error_code& error) {
#ifdef _WIN32
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category()) return tilekit::platform::error_text(condition.value());
  return error.message();
#else
  return tilekit::platform::error_text(error.value());
#endif
}

// True for an error that says the path names nothing.
bool names_nothing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::string identity_text(const tilekit::platform::FileIdentity& identity) {
  return tilekit::format_string("%llx:%llx", static_cast<unsigned long long>(identity.device),
                                static_cast<unsigned long long>(identity.file));
}

// A folder for comparing: the identity of the folder, or of its nearest existing folder followed
// by the rest of the path, so that every spelling of one folder gives one text.
std::string folder_place(const std::string& path) {
  std::string folder = path;
  std::string rest;
  std::string place;
  for (;;) {
    folder = folder_shown(folder);
    if (folder.empty()) folder = ".";
    tilekit::platform::FileIdentity identity;
    if (tilekit::platform::file_identity(folder.c_str(), identity)) {
      place = identity_text(identity) + "/" + name_key(rest);
      break;
    }
    const std::string parent = directory_of(folder);
    const std::string name = folder.substr(parent.size());
    if (name.empty() || name == ".") {
      place = "?" + folder + "/" + name_key(rest);
      break;
    }
    rest = name + "/" + rest;
    folder = parent.empty() ? "." : parent;
  }
  return place;
}

// Maps in a folder at least this many to a thread: their queries are a few microseconds each.
constexpr std::size_t maps_a_thread = 256;

// The partner files of a map, named by the programs' "auto" rule, in the map's directory.
std::vector<FilePath> partners_of(const std::string& map, Program program) {
  const std::string directory = directory_of(map);
  if (program == Program::tilejoin) return {FilePath(directory + tilekit::numbered_name(map, 1, ""))};
  return {FilePath(directory + tilekit::numbered_name(map, -2, ".bmp")),
          FilePath(directory + tilekit::numbered_name(map, -1, ".bmp"))};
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
  const std::string extension = lower_case(name.substr(dot));
  return extension.size() > 1 && extension.find('.', 1) == std::string::npos && extension != ".bmp" &&
         extension != ".png";
}

// A job found, with what tells it from the same map found again.
struct Candidate {
  Job job;
  std::string key;  // the map's identity and the place of its pictures
};

class Finder {
 public:
  Finder(const Options& options, const std::function<void(std::uint64_t)>& found)
      : options_(options), found_jobs_(found) {}

  void add_argument(const std::string& path) {
    std::error_code error;
    const fs::file_status status = files::status(FilePath(path).path(), error);
    if (error) {
      if (names_nothing(error)) ++found_.not_found;
      found_.errors.push_back(
          tilekit::format_string("tilebatch: Could not open %s (%s)\n", path.c_str(), reason_of(error).c_str()));
    } else if (fs::is_directory(status)) {
      scan_directory(path, "");
    } else if (named_like_picture(file_name_of(path))) {
      ++found_.picture_names;
    } else {
      // A file is a job as it is: the run says what is wrong with it.
      remember_place(directory_of(output_base_of(path, file_name_of(path))));
      add_job(make_candidate(path, file_name_of(path), path));
    }
  }

  // A job of --files-from: explicit, as a file argument, but neither the naming rule nor the
  // picture-name rule applies, its partners are taken as the line names them, and under -o it
  // keeps its path as written (read_job_list refused those that cannot stand below -o).
  void add_listed(const std::vector<std::string>& paths) {
    remember_place(directory_of(output_base_of(paths[0], paths[0])));
    Candidate candidate = make_candidate(paths[0], paths[0], paths[0]);
    if (paths.size() > 1) {
      candidate.job.inputs.clear();
      for (std::size_t i = 1; i < paths.size(); ++i) candidate.job.inputs.emplace_back(paths[i]);
    }
    add_job(std::move(candidate));
  }

  FoundJobs finish() {
    found_.jobs = first_of_each(std::move(jobs_));
    found_.no_partners = first_of_each(std::move(no_partners_));
    return std::move(found_);
  }

 private:
  // The pictures' path less "+NNN" and the extension, for a map at `relative` below -o.
  std::string output_base_of(const std::string& map, const std::string& relative) const {
    return options_.output_dir.empty() ? tilekit::path_stem(map, false)
                                       : join_path(options_.output_dir, tilekit::path_stem(relative, false));
  }

  // The place of the pictures' folder, found once a folder (the first time on one thread only).
  void remember_place(const std::string& folder) {
    if (folders_.find(folder) == folders_.end()) folders_.emplace(folder, folder_place(folder));
  }

  // `relative`: the map's path below -o; `key`: its share key before the separators are made "/".
  // Changes nothing of the finder's, so that many threads can make candidates at once, once the
  // folder of their pictures is remembered (else it is found again).
  Candidate make_candidate(const std::string& map, const std::string& relative, const std::string& key) const {
    Candidate candidate;
    Job& job = candidate.job;
    job.map = FilePath(map);
    job.share_key = key;
#ifdef _WIN32
    std::replace(job.share_key.begin(), job.share_key.end(), '\\', '/');
#endif
    job.inputs = partners_of(map, options_.program);
    const std::string output_base = output_base_of(map, relative);
    job.output_base = FilePath(output_base);
    const std::string folder = directory_of(output_base);
    const auto known = folders_.find(folder);
    job.picture_place = (known != folders_.end() ? known->second : folder_place(folder)) + "/" +
                        name_key(file_name_of(output_base));
    tilekit::platform::FileIdentity identity;
    candidate.key = (tilekit::platform::file_identity(map.c_str(), identity) ? identity_text(identity) : "?" + map) +
                    "|" + job.picture_place;
    return candidate;
  }

  // The jobs in the order found, each map and place once, then sorted by map path.
  static std::vector<Job> first_of_each(std::vector<Candidate> candidates) {
    std::set<std::string> seen;
    std::vector<Job> jobs;
    for (Candidate& candidate : candidates) {
      if (seen.insert(candidate.key).second) jobs.push_back(std::move(candidate.job));
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.map.text() < b.map.text(); });
    return jobs;
  }

  void add_job(Candidate candidate) {
    jobs_.push_back(std::move(candidate));
    if (found_jobs_) found_jobs_(jobs_.size());
  }

  void examine_error(const std::string& path, const std::error_code& error) {
    found_.errors.push_back(
        tilekit::format_string("tilebatch: Could not examine %s (%s)\n", path.c_str(), reason_of(error).c_str()));
  }

  // True when any of the map's partners is there; one that cannot be examined counts, as the
  // run then says what is wrong with it. A partner in the folder's listing (`listed`, the names
  // read beside the map) is there without a query.
  static bool has_a_partner(const Job& job, const std::set<std::string>& listed) {
    for (const FilePath& partner : job.inputs) {
      if (listed.count(file_name_of(partner.text())) != 0) return true;
    }
    for (const FilePath& partner : job.inputs) {
      std::error_code error;
      const fs::file_status status = files::symlink_status(partner.path(), error);
      if (error ? !names_nothing(error) : fs::exists(status)) return true;
    }
    return false;
  }

  // Adds the maps in `directory` (relative: its path below the argument) and, recursing, below it.
  void scan_directory(const std::string& directory, const std::string& relative) {
    std::error_code error;
    files::directory_iterator entries(FilePath(directory).path(), error);
    if (error) {
      found_.errors.push_back(tilekit::format_string("tilebatch: Could not read the directory %s (%s)\n",
                                                     directory.c_str(), reason_of(error).c_str()));
      return;
    }
    std::vector<std::string> names;
    std::vector<std::string> folders;
    std::set<std::string> listed;
    // The types come with the listing where the system tells them (a link's is queried): no query
    // per file.
    for (; entries != files::directory_iterator(); entries.increment(error)) {
      const files::directory_entry& entry = *entries;
      const std::string name = utf8_path(entry.path().filename());
      listed.insert(name);
      const bool fits = map_name(name, options_.program);
      if (fits) {
        // A map is a regular file, links followed; one that cannot be examined (a dangling link)
        // is taken too, and its run says why it cannot be opened.
        std::error_code type_error;
        const bool regular = entry.is_regular_file(type_error);
        if (type_error || regular) {
          names.push_back(name);
          continue;
        }
      }
      if (!options_.recursive) continue;
      // Linked folders are not followed.
      std::error_code type_error;
      const bool link = entry.is_symlink(type_error);
      const bool folder = !type_error && !link && entry.is_directory(type_error);
      if (type_error) {
        if (!names_nothing(type_error)) examine_error(join_path(directory, name), type_error);
      } else if (folder) {
        folders.push_back(name);
      }
    }
    if (error) {
      found_.errors.push_back(tilekit::format_string("tilebatch: Could not read the directory %s (%s)\n",
                                                     directory.c_str(), reason_of(error).c_str()));
    }
    std::sort(names.begin(), names.end());
    // Every map here has its pictures in one folder, found first; the candidates, and the file
    // queries that make them, then go on several threads in a large folder.
    if (!names.empty()) {
      const std::string first = join_path(relative, names.front());
      remember_place(directory_of(output_base_of(join_path(directory, names.front()), first)));
    }
    std::vector<Candidate> candidates(names.size());
    std::vector<char> partnered(names.size());
    in_parallel(names.size(), threads_within_jobs(options_.jobs), maps_a_thread, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::string below = join_path(relative, names[i]);
        candidates[i] = make_candidate(join_path(directory, names[i]), below, below);
        partnered[i] = has_a_partner(candidates[i].job, listed) ? 1 : 0;
      }
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (partnered[i] != 0) {
        add_job(std::move(candidates[i]));
      } else {
        no_partners_.push_back(std::move(candidates[i]));
      }
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) scan_directory(join_path(directory, folder), join_path(relative, folder));
  }

  const Options& options_;
  const std::function<void(std::uint64_t)>& found_jobs_;
  FoundJobs found_;
  std::vector<Candidate> jobs_;
  std::vector<Candidate> no_partners_;
  std::map<std::string, std::string> folders_;  // folder_place by path
};

}  // namespace

bool named_like_picture(const std::string& name) {
  if (name.size() < 4) return false;
  const std::string extension = lower_case(name.substr(name.size() - 4));
  if (extension != ".bmp" && extension != ".png") return false;
  const std::size_t digits_end = name.size() - 4;
  std::size_t digits = digits_end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  return digits_end - digits >= 3 && digits > 0 && name[digits - 1] == '+';
}

FoundJobs find_jobs(const Options& options, const std::function<void(std::uint64_t)>& found) {
  Finder finder(options, found);
  for (const std::string& path : options.paths) finder.add_argument(path);
  for (const std::vector<std::string>& paths : options.listed) finder.add_listed(paths);
  return finder.finish();
}

std::string nothing_found_message(const Options& options) {
  std::string arguments;
  for (const std::string& path : options.paths) arguments += (arguments.empty() ? "" : ", ") + path;
  if (!options.files_from.empty()) arguments += (arguments.empty() ? "--files-from " : ", --files-from ") + options.files_from;
  const bool tilejoin = options.program == Program::tilejoin;
  std::string line = tilekit::format_string(
      "tilebatch: No %s map in %s (%s)", tilejoin ? "tilejoin" : "tilejoin2", arguments.c_str(),
      tilejoin ? "a map is an atlas named by a decimal number and .bmp, as 00041.bmp, beside its layer table 00042"
               : "a map is a grid map named by a decimal number with at most one extension, not .bmp or .png, as "
                 "00041 or 00041.dat, beside its atlases 00039.bmp and 00040.bmp");
  if (!options.recursive) {
    Options below = options;
    below.recursive = true;
    const FoundJobs deeper = find_jobs(below);
    if (!deeper.jobs.empty()) {
      line += tilekit::format_string("; %s holds maps: use -r",
                                     folder_shown(directory_of(deeper.jobs[0].map.text())).c_str());
    }
  }
  return line + "\n";
}

std::string find_output_clash(const Options& options) {
  if (options.output_dir.empty()) return {};
  std::error_code error;
  const fs::file_status status = files::status(FilePath(options.output_dir).path(), error);
  // A folder not there yet is made as the jobs need it.
  if (error || fs::is_directory(status)) return {};
  return tilekit::format_string("tilebatch: Could not use %s as the output folder (%s)\n", options.output_dir.c_str(),
                                tilekit::platform::error_text(ENOTDIR).c_str());
}

std::uint64_t fnv1a_64(std::string_view text, std::uint64_t hash) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

std::uint32_t share_of(const Job& job, std::uint32_t shares) {
  return static_cast<std::uint32_t>(fnv1a_64(job.share_key) % shares) + 1;
}

std::vector<Job> shard_jobs(std::vector<Job> jobs, const Options& options) {
  if (options.shard_count <= 1) return jobs;
  std::vector<Job> share;
  for (Job& job : jobs) {
    if (share_of(job, options.shard_count) == options.shard_index + 1) share.push_back(std::move(job));
  }
  return share;
}

std::string find_conflict(const std::vector<Job>& jobs) {
  // Pictures are the base name with suffixes: jobs with one base write the same pictures.
  std::vector<const Job*> by_base;
  for (const Job& job : jobs) by_base.push_back(&job);
  std::sort(by_base.begin(), by_base.end(), [](const Job* a, const Job* b) {
    return a->picture_place < b->picture_place ||
           (a->picture_place == b->picture_place && a->map.text() < b->map.text());
  });
  for (std::size_t i = 1; i < by_base.size(); ++i) {
    if (by_base[i]->picture_place == by_base[i - 1]->picture_place) {
      return tilekit::format_string("tilebatch: %s and %s would write the same pictures (%s+...)\n",
                                    by_base[i - 1]->map.text().c_str(), by_base[i]->map.text().c_str(),
                                    by_base[i]->output_base.text().c_str());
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
  const auto clash = [&](const FilePath& input) {
    return tilekit::platform::same_file(identity_of(input.text()), report)
               ? tilekit::format_string("tilebatch: The report %s would overwrite the input file %s\n",
                                        report_path.c_str(), input.text().c_str())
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

// Reads up to `count` bytes at `offset` of a regular file; false when it holds fewer, and for
// anything but a regular file: a named pipe might keep the call waiting without a writer, and its
// bytes are the run's.
bool read_at(const FilePath& path, std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
  std::error_code error;
  if (!files::is_regular_file(path.path(), error)) return false;
  return read_file_at(path.path(), offset, bytes, count);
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

// The pictures that the job would write, told from its map's header; false when they cannot be
// told (the run then fails before writing any).
bool pictures_of(const Job& job, const Options& options, const tilekit::MergeSet& merge_set,
                 std::vector<FilePath>& pictures) {
  std::uint32_t layers = 0;
  if (!layer_count(job, options.program, layers)) return false;
  if (!merge_set.empty() && merge_set.lower_bound(layers) != merge_set.end()) return false;
  pictures.clear();
  for (std::string& name : tilekit::picture_names(layers, merge_set, job.output_base.text(),
                                                  picture_extension(options.format))) {
    pictures.emplace_back(std::move(name));
  }
  return true;
}

using IdentityKey = std::pair<std::uint64_t, std::uint64_t>;

IdentityKey key_of(const tilekit::platform::FileIdentity& identity) { return {identity.device, identity.file}; }

// An input of a job, by the identities under which a picture would replace it.
struct InputName {
  std::size_t job;
  const FilePath* path;
};

}  // namespace

namespace {

// What the system tells of a path before the run: the file it names (links followed) and its
// directory entry (the link itself), each unknown when it cannot be queried.
struct PathFacts {
  tilekit::platform::FileIdentity file;
  tilekit::platform::FileIdentity link;  // known only for a symbolic link
};

PathFacts facts_of(const FilePath& path) {
  namespace p = tilekit::platform;
  // The entry first: where it is no link it is the file itself, and one query tells both.
  PathFacts facts;
  p::FileIdentity entry;
  bool is_link = false;
  const bool entry_known = p::entry_identity(path.text().c_str(), entry, is_link);
  if (entry_known && !is_link) {
    facts.file = entry;
  } else {
    if (!p::file_identity(path.text().c_str(), facts.file)) facts.file = {};
    if (entry_known) facts.link = entry;
  }
  return facts;
}

// A job's inputs and pictures as the system tells them.
struct JobFacts {
  std::vector<PathFacts> inputs;  // the map, then its partners
  bool pictures_known = false;
  std::vector<FilePath> pictures;
  std::vector<tilekit::platform::FileIdentity> entries;  // of each picture, unknown where none is
};

}  // namespace

std::string check_pictures(std::vector<Job>& jobs, const Options& options) {
  namespace p = tilekit::platform;
  const tilekit::MergeSet merge_set = tilekit::build_merge_set(options.merge);
  // The queries first, on several threads for many jobs; then the checks, in the jobs' order.
  std::vector<JobFacts> facts(jobs.size());
  in_parallel(jobs.size(), threads_within_jobs(options.jobs), maps_a_thread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Job& job = jobs[i];
      JobFacts& told = facts[i];
      told.inputs.push_back(facts_of(job.map));
      for (const FilePath& input : job.inputs) told.inputs.push_back(facts_of(input));
      told.pictures_known = pictures_of(job, options, merge_set, told.pictures);
      if (!told.pictures_known || !job.refusal.empty()) continue;
      for (const FilePath& picture : told.pictures) {
        p::FileIdentity entry;
        bool is_link = false;
        if (!p::entry_identity(picture.text().c_str(), entry, is_link)) entry = {};
        told.entries.push_back(entry);
      }
    }
  });

  // Each input by the file it names (links followed) and, for a link, by the link itself: a
  // picture replaces the directory entry its path names.
  std::map<IdentityKey, std::vector<InputName>> inputs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    for (std::size_t k = 0; k < facts[i].inputs.size(); ++k) {
      const FilePath* path = k == 0 ? &jobs[i].map : &jobs[i].inputs[k - 1];
      const PathFacts& told = facts[i].inputs[k];
      if (told.file.known) inputs[key_of(told.file)].push_back({i, path});
      if (told.link.known) inputs[key_of(told.link)].push_back({i, path});
    }
  }

  // The report's folder and name; a report whose folder is not there is not written at all.
  const std::string report_name = name_key(file_name_of(options.report_path));
  std::string report_folder = directory_of(options.report_path);
  p::FileIdentity report_place;
  const bool check_report = !report_name.empty() &&
                            p::file_identity(report_folder.empty() ? "." : report_folder.c_str(), report_place);
  std::map<std::string, p::FileIdentity> folders;
  const auto folder_identity = [&](const std::string& folder) {
    const auto known = folders.find(folder);
    if (known != folders.end()) return known->second;
    p::FileIdentity identity;
    if (!p::file_identity(folder.empty() ? "." : folder.c_str(), identity)) identity = {};
    folders.emplace(folder, identity);
    return identity;
  };

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    JobFacts& told = facts[i];
    if (!told.pictures_known) continue;
    job.pictures = told.pictures;
    for (std::size_t k = 0; k < told.pictures.size(); ++k) {
      const std::string& picture = told.pictures[k].text();
      if (check_report && name_key(file_name_of(picture)) == report_name &&
          p::same_file(folder_identity(directory_of(picture)), report_place)) {
        return tilekit::format_string("tilebatch: The report %s would be replaced by a picture of %s\n",
                                      options.report_path.c_str(), job.map.text().c_str());
      }
      if (!job.refusal.empty() || k >= told.entries.size()) continue;
      const p::FileIdentity& entry = told.entries[k];
      if (!entry.known) {
        job.picture_missing = true;  // nothing there yet
        continue;
      }
      const auto input = inputs.find(key_of(entry));
      if (input == inputs.end()) continue;
      // A picture over the job's own input is the run's to refuse, as the programs do.
      const std::vector<InputName>& names = input->second;
      if (std::any_of(names.begin(), names.end(), [&](const InputName& name) { return name.job == i; })) continue;
      job.refusal = tilekit::format_string("%s: Picture would overwrite the input file %s\n", picture.c_str(),
                                           names.front().path->text().c_str());
    }
  }
  return {};
}

std::string make_output_folder(const Job& job) {
  const std::string folder = folder_shown(directory_of(job.output_base.text()));
  if (folder.empty()) return {};
  std::error_code error;
  files::create_directories(FilePath(folder).path(), error);
  if (!error) return {};
  return tilekit::format_string("Could not create the folder %s (%s)\n", folder.c_str(), reason_of(error).c_str());
}

bool up_to_date(const Job& job) {
  if (!job.pictures || job.picture_missing) return false;
  std::error_code error;
  fs::file_time_type newest_input = files::last_write_time(job.map.path(), error);
  if (error) return false;
  for (const FilePath& input : job.inputs) {
    const fs::file_time_type time = files::last_write_time(input.path(), error);
    if (error) return false;
    newest_input = std::max(newest_input, time);
  }
  for (const FilePath& picture : *job.pictures) {
    const fs::file_time_type time = files::last_write_time(picture.path(), error);
    if (error || time < newest_input) return false;
  }
  return true;
}

}  // namespace tilebatch
