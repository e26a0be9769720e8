// The tests' process launcher: a start that fails because the process never ran (Wine's failed
// starts) is tried again, a bounded number of times and saying so; any other outcome stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace ts = testing_support;

constexpr std::uint32_t never_ran = 1359;

struct StartCase {
  std::string name;
  std::vector<std::uint32_t> results;  // what each start returns, in order
  std::uint32_t expected_result;
  std::size_t expected_starts;
};

TEST(StartRetrying, TriesAgainOnlyWhileTheProcessNeverRan) {
  const StartCase cases[] = {
      {"started at once", {0}, 0, 1},
      {"another error stands", {2}, 2, 1},
      {"started on the third attempt", {never_ran, never_ran, 0}, 0, 3},
      {"another error after a failed start", {never_ran, 5}, 5, 2},
      {"never started", {never_ran, never_ran, never_ran, never_ran, 0}, never_ran, 4},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t starts = 0;
    testing::internal::CaptureStderr();
    const std::uint32_t result = ts::start_retrying("prog.exe", never_ran, 4, [&] { return c.results.at(starts++); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(starts, c.expected_starts);
    std::string expected_err;
    for (std::size_t attempt = 2; attempt <= c.expected_starts; ++attempt) {
      expected_err += "run_program: prog.exe did not start (error 1359); starting it again, attempt " +
                      std::to_string(attempt) + " of 4\n";
    }
    EXPECT_EQ(err, expected_err);
  }
}

}  // namespace
