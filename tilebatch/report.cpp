// The JSON lines report (nlohmann-json; objects keep their fields in the order written).
#include "report.h"

#include <cerrno>
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <nlohmann/json.hpp>

#include "tilekit/platform.h"
#include "tilekit/text.h"

namespace tilebatch {

namespace {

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

}  // namespace

std::string report_line(const MapResult& result) {
  nlohmann::ordered_json line;
  line["map"] = result.map;
  line["inputs"] = result.inputs;
  line["status"] = outcome_name(result.outcome);
  line["message"] = result.message.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(result.message);
  line["notes"] = result.notes;
  line["pictures"] = result.pictures;
  line["bytes"] = result.bytes;
  line["seconds"] = static_cast<double>(static_cast<long long>(result.seconds * 1000 + 0.5)) / 1000;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool Report::open(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  path_ = path;
  namespace p = tilekit::platform;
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
  if (fd_ >= 0) tilekit::platform::close_file(fd_);
}

void Report::add(const MapResult& result) {
  if (fd_ < 0) return;
  const std::string line = report_line(result);
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t done = 0;
  // One call writes the line; a call that stops short is continued.
  while (done < line.size()) {
    const std::int64_t n = tilekit::platform::write_some(fd_, line.data() + done, line.size() - done);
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

std::string Report::failure() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace tilebatch
