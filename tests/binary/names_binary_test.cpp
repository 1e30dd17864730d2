// File names on the built binary: the name rules, the drives and the Linux lookup, on real
// files in a temporary directory.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "support/binary_run.h"
#include "support/needs.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::numbered_lines;
using support::run_koslan2;
using support::RunOptions;
using support::TempDir;

using support::report_at;

// The set sorts the names, so comparing it with an expected set doesn't depend on the order in
// which the directory lists them. Hidden names are included, so a temporary file left by a run
// would show up as an extra entry.
std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void write_settings(const TempDir& dir, const std::string& target) {
  dir.write("KOSLAN.CFG", "NEW\r\n" + target + "\r\n");
}

TEST(NamesBinary, ThreeSpellingsOfOneNameReachTheSameLowerCaseFile) {
  // Each spelling gets a fresh directory, so a rewrite made under an earlier spelling can't
  // satisfy a later check.
  for (const char* target : {".\\Data.Txt", "data.txt", "DATA.TXT"}) {
    TempDir dir;
    write_settings(dir, target);
    dir.write("data.txt", numbered_lines(60));
    const support::RunResult run = run_koslan2(dir.path());
    EXPECT_EQ(run.output, "") << target;
    EXPECT_EQ(run.status, 0) << target;
    EXPECT_EQ(dir.read("data.txt"), support::expected_rewrite()) << target;
    // Exactly two entries: the run made no second file under the spelling in the settings and left
    // no temporary one.
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"KOSLAN.CFG", "data.txt"}));
  }
}

TEST(NamesBinary, AnEntrySpelledExactlyWinsAndOtherwiseTheFirstInByteOrder) {
  TempDir dir;
  // The name is sought in upper case, so the exact match for "data.txt" is DATA.TXT, not the file
  // spelled as in the settings.
  write_settings(dir, "data.txt");
  dir.write("data.txt", numbered_lines(60));
  dir.write("Data.txt", numbered_lines(60));
  dir.write("DATA.TXT", numbered_lines(60));
  ASSERT_EQ(run_koslan2(dir.path()).output, "");
  EXPECT_EQ(dir.read("DATA.TXT"), support::expected_rewrite());
  EXPECT_EQ(dir.read("Data.txt"), numbered_lines(60));
  std::filesystem::remove(dir / "DATA.TXT");
  ASSERT_EQ(run_koslan2(dir.path()).output, "");
  EXPECT_EQ(dir.read("Data.txt"), support::expected_rewrite());  // "D" sorts before "d"
  // Checked after both runs, so it covers them together: neither the exact match nor the
  // byte-order choice touched this file.
  EXPECT_EQ(dir.read("data.txt"), numbered_lines(60));
}

TEST(NamesBinary, DirectoriesAreFoundWhateverTheCaseOfTheirNames) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Sub/deeper");
  // Both separators appear in one name, and each part differs in case from its entry on disk.
  write_settings(dir, "sub\\DEEPER/t.TXT");
  dir.write("Sub/deeper/t.txt", numbered_lines(60));
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(dir.read("Sub/deeper/t.txt"), support::expected_rewrite());
}

TEST(NamesBinary, AMissingDirectoryIsPathNotFoundAMissingFileFileNotFoundADirectoryNoFile) {
  TempDir dir;
  write_settings(dir, "nodir\\t.txt");
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(76, 6));
  // There is no t.txt in the directory itself, so the lookup fails at the file and gives 53, not
  // the 76 of a missing directory.
  write_settings(dir, "t.txt");
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(53, 6));
  // A directory is no file to read.
  std::filesystem::create_directories(dir / "sub");
  // SUB does match the entry sub, so the result is an access error (75) and not file not found
  // (53).
  write_settings(dir, "SUB");
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(75, 6));
  // A file where a directory should be is no directory either.
  dir.write("plain", "x");
  write_settings(dir, "plain\\t.txt");
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(76, 6));
}

// One walk finds every name: as spelled, else in another case (the exact spelling first, then the
// first in byte order), and where a name is missing or a directory may not be listed for it, the
// failure tells which directory, as the explanation shows. The rows run as nobody need a
// directory of root's (Blind, 0711) that they may search but not list.
TEST(NamesBinary, EachNameIsFoundInAnyCaseAndAFailureTellsWhereTheWayEnded) {
  const struct {
    const char* name;
    const char* target;
    bool as_nobody;
    int report;             // 0: the run succeeds
    std::string rewritten;  // the file rewritten, or where the explanation says the way ended
    std::string cause;
  } rows[] = {
      {"another case at every level", "alpha\\BETA\\gamma\\T.TXT", false, 0,
       "Alpha/beta/GAMMA/t.Txt", ""},
      {"the stored case at every level", "Alpha\\beta\\GAMMA\\t.Txt", false, 0,
       "Alpha/beta/GAMMA/t.Txt", ""},
      {"two spellings: the first in byte order", "dup\\t.txt", false, 0, "Dup/t.txt", ""},
      {"a missing directory in the middle", "alpha\\nothere\\gamma\\t.txt", false, 76,
       "Alpha/NOTHERE", "no such directory on the way"},
      {"a missing last name", "alpha\\beta\\gamma\\none.txt", false, 53,
       "Alpha/beta/GAMMA/NONE.TXT", "no such file"},
      {"a file where a directory should be", "alpha\\beta\\gamma\\t.txt\\x", false, 76,
       "Alpha/beta/GAMMA/t.Txt", "no such directory on the way"},
      {"a link's own text is spelled as Linux has it", "badcase\\gamma\\t.txt", false, 76,
       "badcase", "no such directory on the way"},
      {"a link's text spelled right", "okcase\\GAMMA\\T.TXT", false, 0, "Alpha/beta/GAMMA/t.Txt",
       ""},
      {"unlisted, the name as spelled", "blind\\upper.txt", true, 0, "Blind/UPPER.TXT", ""},
      {"unlisted, the name stored in another case", "blind\\lower.txt", true, 75, "Blind",
       "permission denied"},
      {"unlisted, the name missing", "blind\\none.txt", true, 75, "Blind", "permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.as_nobody && !support::missing_other_user().empty()) {
      std::printf("skipped \"%s\": %s\n", row.name, support::missing_other_user().c_str());
      continue;
    }
    TempDir dir;
    std::filesystem::create_directories(dir / "Alpha/beta/GAMMA");
    std::filesystem::create_directories(dir / "Dup");
    std::filesystem::create_directories(dir / "dUP");
    std::filesystem::create_directories(dir / "Blind");
    for (const char* file : {"Alpha/beta/GAMMA/t.Txt", "Dup/t.txt", "dUP/t.txt", "Blind/UPPER.TXT",
                             "Blind/lower.txt"}) {
      dir.write(file, numbered_lines(60));
    }
    std::filesystem::create_directory_symlink("Alpha/BETA", dir / "badcase");
    std::filesystem::create_directory_symlink("Alpha/beta", dir / "okcase");
    write_settings(dir, row.target);
    RunOptions options;
    options.environment["KOSLAN_EXPLAIN"] = "1";
    if (row.as_nobody) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
      ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(::chown((dir / "Blind").c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod((dir / "Blind").c_str(), 0711), 0);
      ASSERT_EQ(::chmod((dir / "Blind/UPPER.TXT").c_str(), 0666), 0);
      options.user = "nobody";
    }
    const support::RunResult run = run_koslan2(dir.path(), options);
    if (row.report == 0) {
      EXPECT_EQ(run.output, "") << run.errors;
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(dir.read(row.rewritten), support::expected_rewrite());
    } else {
      EXPECT_EQ(run.output, report_at(row.report, 6));
      EXPECT_NE(run.errors.find(" (" + (dir / row.rewritten) + "): " + row.cause + "\n"),
                std::string::npos)
          << run.errors;
    }
    // Nothing else was written.
    for (const char* file : {"Alpha/beta/GAMMA/t.Txt", "Dup/t.txt", "dUP/t.txt", "Blind/UPPER.TXT",
                             "Blind/lower.txt"}) {
      if (row.report != 0 || file != row.rewritten) {
        EXPECT_EQ(dir.read(file), numbered_lines(60)) << file;
      }
    }
  }
}

// A settings file nobody may write steers the target; nobody may not search Closed (root's,
// 0700), so the run refuses there. The explanation names the file where the full path lies, its
// names as stored, though the walk never looked past Closed.
TEST(NamesBinary, ARefusalOnTheWayNamesWhereTheFullPathLies) {
  SKIP_IF_MISSING(support::missing_nobody());
  const struct {
    const char* target;
    std::string lies_at;
  } rows[] = {
      {"closed\\in\\t.txt", "Closed/In/t.txt"},
      {"closed\\T.TXT", "Closed/t.txt"},
      {"closed\\nope\\x.txt", "Closed/NOPE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    TempDir dir;
    std::filesystem::create_directories(dir / "Closed/In");
    ASSERT_EQ(::chmod((dir / "Closed").c_str(), 0700), 0);
    dir.write("Closed/In/t.txt", numbered_lines(60));
    dir.write("Closed/t.txt", numbered_lines(60));
    write_settings(dir, row.target);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((dir / "KOSLAN.CFG").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    RunOptions options;
    options.environment["KOSLAN_EXPLAIN"] = "1";
    const support::RunResult run = run_koslan2(dir.path(), options);
    EXPECT_EQ(run.output, report_at(70, 6));
    const std::string lies_at = dir / row.lies_at;
    EXPECT_NE(run.errors.find(
                  " (" + lies_at + "): refused " + lies_at + ": " + (dir / "KOSLAN.CFG") +
                  " may be written by user nobody, who may not search " + (dir / "Closed") + "\n"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(dir.read("Closed/In/t.txt"), numbered_lines(60));
    EXPECT_EQ(dir.read("Closed/t.txt"), numbered_lines(60));
  }
}

// The name is cut to NOTES.TEX; as notes.text is there, no other file is taken for it.
TEST(NamesBinary, ALinuxNameThatDoesNotFit8Dot3CannotBeReached) {
  TempDir dir;
  write_settings(dir, "notes.text");
  dir.write("notes.text", numbered_lines(60));
  dir.write("notes.tex", numbered_lines(60));
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(64, 6));
  EXPECT_EQ(dir.read("notes.text"), numbered_lines(60));
  EXPECT_EQ(dir.read("notes.tex"), numbered_lines(60));
}

TEST(NamesBinary, ABadNameFailsAtStep6WithBadFileName) {
  TempDir dir;
  // In turn: a base name over eight characters, a second dot, a wildcard, a forbidden character
  // and a second colon. None of these files exists, so 64 instead of 53 shows that the name itself
  // is refused.
  for (const char* target : {"VERYLONGNAME.TXT", "A.B.D", "*.TXT", "A<B", "C:B:X"}) {
    write_settings(dir, target);
    EXPECT_EQ(run_koslan2(dir.path()).output, report_at(64, 6)) << target;
  }
}

TEST(NamesBinary, DriveDIsUnavailableUntilKoslanDriveDMapsIt) {
  TempDir dir;
  TempDir other;
  write_settings(dir, "D:X");
  other.write("x", numbered_lines(60));
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(68, 6));
  RunOptions options;
  // The mapped directory serves as the root of D:, where X then finds the lower-case x.
  options.environment["KOSLAN_DRIVE_D"] = other.path();
  const support::RunResult run = run_koslan2(dir.path(), options);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(other.read("x"), support::expected_rewrite());
}

TEST(NamesBinary, TheCurrentDriveIsTheMappedDriveHoldingTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  dir.write("t.txt", numbered_lines(60));
  RunOptions options;
  // The trailing slash is deliberate: the mapping must work with it here and without it for C:
  // below.
  options.environment["KOSLAN_DRIVE_E"] = dir.path() + "/";
  const std::string work = dir / "work";
  // E: holds the working directory, so it is E:\WORK: "\T.TXT" and "..\T.TXT" are at E:'s
  // root, and a ".." past that root is a bad name.
  for (const char* target : {"\\t.txt", "..\\t.txt", "E:..\\T.TXT"}) {
    // Restored for each spelling, since the previous round left the file already rewritten.
    dir.write("t.txt", numbered_lines(60));
    support::write_file(work + "/KOSLAN.CFG", std::string("NEW\r\n") + target + "\r\n");
    EXPECT_EQ(run_koslan2(work, options).output, "") << target;
    EXPECT_EQ(dir.read("t.txt"), support::expected_rewrite()) << target;
  }
  // From E:\WORK the first ".." reaches the root and the second would leave the drive, which gives
  // 64 and not a path error.
  support::write_file(work + "/KOSLAN.CFG", "NEW\r\n..\\..\\t.txt\r\n");
  EXPECT_EQ(run_koslan2(work, options).output, report_at(64, 6));
  // Remapping C: works the same way.
  options.environment = {{"KOSLAN_DRIVE_C", dir.path()}};
  support::write_file(work + "/KOSLAN.CFG", "NEW\r\nC:\\T.TXT\r\n");
  dir.write("t.txt", numbered_lines(60));
  EXPECT_EQ(run_koslan2(work, options).output, "");
  EXPECT_EQ(dir.read("t.txt"), support::expected_rewrite());
}

TEST(NamesBinary, TheNullDeviceAsTargetEndsAtTheFirstLine) {
  TempDir dir;
  write_settings(dir, "/dev/null");
  // The open at step 6 succeeds, and the first read at step 7 meets the end of the input at once,
  // hence 62.
  EXPECT_EQ(run_koslan2(dir.path()).output, report_at(62, 7));
}

TEST(NamesBinary, APrinterAsTargetFailsAtStep6WithBadFileMode) {
  TempDir dir;
  write_settings(dir, "lpt1:");
  RunOptions options;
  options.environment["KOSLAN_LPT1"] = dir / "printed";
  EXPECT_EQ(run_koslan2(dir.path(), options).output, report_at(54, 6));
  // The refusal comes before the file standing for the printer is created.
  EXPECT_FALSE(dir.exists("printed"));
}

TEST(NamesBinary, AReadOnlyTargetIsReadThenRefusedAtStep60AndStaysUnchanged) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  write_settings(dir, "target.txt");
  dir.write("target.txt", numbered_lines(60));
  RunOptions options;
  // Root may write any file: as root the run is made by nobody, the target's owner; an
  // ordinary user makes it as the owner itself.
  if (::geteuid() == 0) {
    SKIP_IF_MISSING(support::missing_other_user());
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown((dir / "target.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    options.user = "nobody";
  }
  // Set last, because an ordinary user couldn't fill the file once it is read-only. Mode 0444
  // still lets the run read all its lines, so the refusal comes only at step 60. The directory is
  // open to all, so it is the target's own mode that stops the run.
  ASSERT_EQ(::chmod((dir / "target.txt").c_str(), 0444), 0);
  const support::RunResult run = run_koslan2(dir.path(), options);
  EXPECT_EQ(run.output, report_at(75, 60)) << run.errors;
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(dir.read("target.txt"), numbered_lines(60));
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"KOSLAN.CFG", "target.txt"}));
}

// A working directory that the user may no longer search or list (its parent closed to them)
// is an access error, not a missing settings file.
TEST(NamesBinary, AWorkingDirectoryTheUserMayNotSearchIsAnAccessError) {
  SKIP_IF_MISSING(support::missing_other_user());
  TempDir dir;
  std::filesystem::create_directories(dir / "inside");
  // This goes into the closed parent, not into "inside" where the run starts. The working
  // directory therefore has no settings file, and the run must still report 75 at step 2 and not a
  // missing file.
  write_settings(dir, "target.txt");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  RunOptions options;
  options.user = "nobody";
  const support::RunResult run = run_koslan2(dir / "inside", options);
  EXPECT_EQ(run.output, report_at(75, 2)) << run.errors;
  EXPECT_EQ(run.status, 75);
}

}  // namespace
