// The power-cut replay on call lists written out by hand, as strace -y -xx records them: what
// it lets a cut lose (unflushed data in 4 KB pieces, unflushed name changes from any point on)
// and what it keeps (whatever was flushed).
#include "support/crash_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace crash = support::crash;

// Both the scene handed to the replay and the recorded paths use this directory, so the two agree
// on where the target t lies.
const std::string kDirectory = "/d";
const std::string kOld = "old lines\r\n";
const std::string kNew = "new lines\r\n";

// The -xx form of a string: every byte as \xNN.
std::string hex(const std::string& text) {
  std::string out;
  char byte[5];
  // The unsigned type keeps a byte from 0x80 up at two hex digits; sign extension would give more,
  // and the five-byte buffer holds just \xNN and its terminator.
  for (unsigned char c : text) {
    std::snprintf(byte, sizeof byte, "\\x%02x", c);
    out += byte;
  }
  return out;
}

std::string quoted(const std::string& text) {
  return "\"" + hex(text) + "\"";
}

// A descriptor with its path in angle brackets, as strace -y prints it: fd(3, "/d") gives
// 3<\x2f\x64>.
std::string fd(int number, const std::string& path) {
  return std::to_string(number) + "<" + hex(path) + ">";
}

// The calls the replay understands, as strace writes them.
std::string open_directory() {
  // The directory is always descriptor 3 and the file being written always 4, so a sequence has to
  // open both before the calls that use them.
  return "openat(AT_FDCWD<" + hex(kDirectory) + ">, " + quoted(kDirectory) +
         ", O_RDONLY|O_DIRECTORY) = " + fd(3, kDirectory);
}
std::string create(const std::string& name) {
  return "openat(" + fd(3, kDirectory) + ", " + quoted(name) +
         ", O_WRONLY|O_CREAT|O_EXCL, 0600) = " + fd(4, kDirectory + "/" + name);
}
std::string open_for_writing(const std::string& name) {
  return "openat(" + fd(3, kDirectory) + ", " + quoted(name) +
         ", O_WRONLY) = " + fd(4, kDirectory + "/" + name);
}
// The path says /d/f whichever file was opened as 4, so only the number ties the call to its
// create or open_for_writing. The result equals the length asked for: kNew gives 11 and 11, a
// complete write.
std::string write(const std::string& bytes) {
  return "write(" + fd(4, "/d/f") + ", " + quoted(bytes) + ", " + std::to_string(bytes.size()) +
         ") = " + std::to_string(bytes.size());
}
std::string cut_to_zero() {
  return "ftruncate(" + fd(4, "/d/f") + ", 0) = 0";
}
std::string flush_file() {
  return "fsync(" + fd(4, "/d/f") + ") = 0";
}
std::string flush_directory() {
  return "fsync(" + fd(3, kDirectory) + ") = 0";
}
// Both names exist afterwards with their contents swapped: after exchange(".K", "t") the old bytes
// are under .K, which is what remove(".K") then deletes.
std::string exchange(const std::string& a, const std::string& b) {
  return "renameat2(" + fd(3, kDirectory) + ", " + quoted(a) + ", " + fd(3, kDirectory) + ", " +
         quoted(b) + ", RENAME_EXCHANGE) = 0";
}
std::string rename(const std::string& a, const std::string& b) {
  return "renameat(" + fd(3, kDirectory) + ", " + quoted(a) + ", " + fd(3, kDirectory) + ", " +
         quoted(b) + ") = 0";
}
std::string remove(const std::string& name) {
  return "unlinkat(" + fd(3, kDirectory) + ", " + quoted(name) + ", 0) = 0";
}
std::string failed_flush() {
  return "fsync(" + fd(4, "/d/f") + ") = -1 EIO (" + hex("Input/output error") + ")";
}

struct Sequence {
  const char* name;
  std::vector<std::string> calls;
  // When false, a target that is neither old nor new is accepted while the run is still going. The
  // row written in place and flushed expects no fault although its cut to zero empties the target
  // first.
  bool whole_at_every_cut;
  const char* fault;  // a state the replay reports; empty when there is none
  std::string new_bytes = kNew;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in place of a
// dump of the object's bytes.
void PrintTo(const Sequence& row, std::ostream* out) {
  *out << row.name;
}

// 5000 bytes in two pieces: the a's fill the first 4096 and the b's take the other 904. If only
// the second piece survives, the length is right but the a's are missing.
const std::string kLong = std::string(4096, 'a') + std::string(904, 'b');

// The rows copy kDirectory, kNew and kLong during start-up, so they must stay defined below them.
// The whole replacement must stay first, since the last test takes it by index.
const Sequence kSequences[] = {
    {"a_whole_replacement_with_both_flushes",
     {open_directory(), create(".K"), write(kNew), flush_file(), exchange(".K", "t"),
      flush_directory(), remove(".K")},
     true,
     ""},
    {"a_replacement_without_the_new_files_flush",
     {open_directory(), create(".K"), write(kNew), exchange(".K", "t"), flush_directory(),
      remove(".K")},
     true,
     "neither old nor new"},
    {"a_rename_without_the_directorys_flush",
     {open_directory(), create(".K"), write(kNew), flush_file(), rename(".K", "t")},
     true,
     "the old target after the run reported success"},
    {"a_failed_flush_flushes_nothing",
     {open_directory(), create(".K"), write(kNew), failed_flush(), exchange(".K", "t"),
      flush_directory()},
     true,
     "neither old nor new"},
    {"a_file_written_in_place_without_a_flush",
     {open_directory(), open_for_writing("t"), cut_to_zero(), write(kNew)},
     false,
     "neither old nor new, after success"},
    {"a_file_written_in_place_and_flushed",
     {open_directory(), open_for_writing("t"), cut_to_zero(), write(kNew), flush_file()},
     false,
     ""},
    {"a_write_across_a_page_may_keep_its_second_piece_only",
     {open_directory(), open_for_writing("t"), write(kLong)},
     false,
     "a target of 5000 bytes, neither old nor new",
     kLong},
};

class Replay : public testing::TestWithParam<Sequence> {};

TEST_P(Replay, FindsTheStatesAPowerCutMayLeave) {
  std::string log;
  // A process number leads each line here, while the last test passes lines without one, so the
  // parser has to accept both forms.
  for (const std::string& line : GetParam().calls) log += "1234 " + line + "\n";
  const std::vector<crash::Call> calls = crash::parse(log);
  // A line lost in parsing would leave a different sequence to be judged, so the counts must match
  // before the replay starts.
  ASSERT_EQ(calls.size(), GetParam().calls.size());
  const crash::Scene scene{kDirectory, {{"t", kOld}}};
  const crash::Expectation expected{"t", kOld, GetParam().new_bytes, GetParam().whole_at_every_cut};
  const crash::Report report = crash::check(calls, scene, expected);
  // Without this, a replay that tried no state at all would pass the rows that expect no fault.
  EXPECT_GT(report.states, 0);
  if (std::string(GetParam().fault).empty()) {
    EXPECT_EQ(report.faults, std::vector<std::string>{});
  } else {
    bool found = false;
    std::string all;
    for (const std::string& fault : report.faults) {
      // One fault containing the expected text is enough; others may be reported beside it, and
      // all are listed if none matches.
      found = found || fault.find(GetParam().fault) != std::string::npos;
      all += fault + "\n";
    }
    EXPECT_TRUE(found) << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, Replay, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<Sequence>& info) {
                           // Test names may hold only letters, digits and underscores, which is
                           // why the rows are named that way.
                           return std::string(info.param.name);
                         });

// The first record flushes the file, then the directory. Without the second fsync the exchange may
// be lost in a cut, leaving the old target after a finished run.
TEST(Replay, TakingOutTheSecondFlushOfARecordBreaksIt) {
  std::string log;
  for (const std::string& line : kSequences[0].calls) log += line + "\n";
  const std::string edited = crash::without_call(log, "fsync", 2);
  EXPECT_EQ(edited.find(flush_directory()), std::string::npos);
  EXPECT_NE(edited.find(flush_file()), std::string::npos);
  const crash::Report report =
      crash::check(crash::parse(edited), {kDirectory, {{"t", kOld}}}, {"t", kOld, kNew, true});
  EXPECT_FALSE(report.faults.empty());
}

}  // namespace
