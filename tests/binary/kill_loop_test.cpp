// The kill loop: a thousand runs of the built binary, each killed with SIGKILL at a random
// moment spread over a whole run (start-up, reading, the rewrite, the rename, the end). After
// every kill the target is the old content or the new one byte for byte, its mode unchanged,
// and nothing but temporary files is left beside it.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 1000;
constexpr int kCalibrationRuns = 20;

// 52 lines of about 900 bytes: about 90 blocks to read and 90 to write, so that the rewrite
// takes a good share of a run.
std::string long_lines() {
  std::string text;
  for (int k = 1; k <= 52; ++k)
    text += "L" + std::to_string(k) + " " + std::string(890, 'x') + "\r\n";
  return text;
}

// The text with its line 19 replaced (every line ends in CR LF and there are exactly 52).
std::string with_line_19(const std::string& text, const std::string& replacement) {
  std::size_t start = 0;
  for (int k = 1; k < 19; ++k) start = text.find("\r\n", start) + 2;
  const std::size_t end = text.find("\r\n", start);
  return text.substr(0, start) + replacement + text.substr(end);
}

// The names in the directory besides the settings file and the target.
std::vector<std::string> others_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "KOSLAN.CFG" && name != "target.txt") {
      names.push_back(name);
    }
  }
  ::closedir(listing);
  return names;
}

// Runs the binary once and kills it `delay` after it was started (a delay past its end kills
// nothing). Returns the wait status.
int run_and_kill_after(const std::string& directory, Clock::duration delay) {
  const Clock::time_point start = Clock::now();
  const pid_t run = support::spawn_koslan2(directory);
  while (Clock::now() - start < delay) {
  }
  ::kill(run, SIGKILL);
  return support::wait_for(run);
}

// How long a whole run takes here: the median of a few, so that one slow run (a flush that
// waited on the disk) does not stretch every delay.
Clock::duration run_duration(const std::string& directory) {
  std::vector<Clock::duration> durations;
  for (int i = 0; i < kCalibrationRuns; ++i) {
    const Clock::time_point start = Clock::now();
    support::wait_for(support::spawn_koslan2(directory));
    durations.push_back(Clock::now() - start);
  }
  std::sort(durations.begin(), durations.end());
  return durations[durations.size() / 2];
}

TEST(KillLoop, AThousandSigkillsAtRandomMomentsLeaveTheOldOrTheNewTargetAndOnlyTemporaryFiles) {
  support::TempDir dir;
  std::string current = long_lines();
  dir.write("KOSLAN.CFG", "calibration\r\ntarget.txt\r\n");
  dir.write("target.txt", current);
  ::chmod((dir / "target.txt").c_str(), 0640);
  const Clock::duration whole = run_duration(dir.path());
  current = dir.read("target.txt");

  std::mt19937_64 random(std::random_device{}());
  // A little past the end too, so that some runs complete.
  std::uniform_int_distribution<long long> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 3 / 2);
  int old_kept = 0;
  int new_taken = 0;
  int completed = 0;
  int left_temporary = 0;  // kills that fell inside the rewrite
  for (int i = 0; i < kRuns; ++i) {
    const std::string replacement = "killed run " + std::to_string(i);
    dir.write("KOSLAN.CFG", replacement + "\r\ntarget.txt\r\n");
    const std::string next = with_line_19(current, replacement);

    const int status = run_and_kill_after(dir.path(), std::chrono::microseconds(delay_us(random)));
    const std::string now = dir.read("target.txt");
    if (now == current) {
      ++old_kept;
    } else if (now == next) {
      ++new_taken;
    } else {
      FAIL() << "run " << i << " left a target of " << now.size() << " bytes that is neither the "
             << current.size() << " old nor the " << next.size() << " new ones";
    }
    if (WIFEXITED(status)) {
      ++completed;
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ASSERT_EQ(now, next);
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir / "target.txt").c_str(), &info), 0);
    ASSERT_EQ(info.st_mode & 07777, 0640u) << "run " << i;
    const std::vector<std::string> others = others_in(dir.path());
    for (const std::string& name : others) {
      ASSERT_EQ(name.rfind(".KOSLAN-", 0), 0u) << "run " << i << " left " << name;
      ::unlink((dir / name).c_str());
    }
    if (!others.empty()) ++left_temporary;
    current = now;
  }
  std::printf(
      "kills: %d runs, %d kept the old target, %d had the new one (%d completed), %d "
      "killed inside the rewrite; none lost\n",
      kRuns, old_kept, new_taken, completed, left_temporary);
  RecordProperty("kills_survived", kRuns - completed);
  // The delays were spread over the whole run: some kills came before the rename, some after,
  // and some while the new file was being written.
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_taken, 0);
  EXPECT_GT(left_temporary, 0);
}

}  // namespace
