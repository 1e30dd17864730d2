// The explanation of a failure on the built binary: one line on standard error with
// KOSLAN_EXPLAIN=1, naming the step, the file and what the host saw; nothing there without it,
// and the report on standard output the same either way. The run's drive D: is its directory,
// so that the DOS paths are known.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "support/binary_run.h"
#include "support/needs.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::numbered_lines;
using support::report_at;
using support::run_koslan2;
using support::RunOptions;
using support::RunResult;
using support::TempDir;

// With explaining false the variable is left out of the options altogether, which is the baseline
// explained_run compares against; values that are set but do not ask for an explanation are tried
// in the last test.
RunOptions on_drive_d(const TempDir& dir, bool explaining = true) {
  RunOptions options;
  options.environment["KOSLAN_DRIVE_D"] = dir.path();
  if (explaining) options.environment["KOSLAN_EXPLAIN"] = "1";
  return options;
}

// The target goes in unquoted, so it must hold no comma and no line end, either of which would end
// the item early. Tests that need such bytes, or LF line ends, write KOSLAN.CFG themselves.
void write_settings(const TempDir& dir, const std::string& target) {
  dir.write("KOSLAN.CFG", "NEW\r\n" + target + "\r\n");
}

// Runs with and without the variable: the report is the same, standard error empty without.
RunResult explained_run(const TempDir& dir) {
  const RunResult quiet = run_koslan2(dir.path(), on_drive_d(dir, false));
  const RunResult explained = run_koslan2(dir.path(), on_drive_d(dir));
  // EXPECT and not ASSERT: the function returns a value, and a fatal assertion of GoogleTest
  // compiles only in a function that returns void.
  EXPECT_EQ(quiet.errors, "");
  EXPECT_EQ(quiet.output, explained.output);
  EXPECT_EQ(quiet.status, explained.status);
  return explained;
}

TEST(ExplanationBinary, AMissingSettingsFileNamesBothPathsTheErrorAndWhereItIsLookedFor) {
  TempDir dir;
  // The directory is empty, so the run stops at step 2, before any target is known.
  const RunResult run = explained_run(dir);
  EXPECT_EQ(run.output, report_at(53, 2));
  EXPECT_EQ(run.errors, "koslan2: step 2, opening the settings file D:\\KOSLAN.CFG (" + dir.path() +
                            "/KOSLAN.CFG): no such file; KOSLAN.CFG is read from "
                            "the current directory: run koslan2 where it lies\n");
}

TEST(ExplanationBinary, ANameCutTo8Dot3IsRefusedWhereItsLongNameIsThereAndReachesNoOtherFile) {
  // app.conf keeps its base and loses the fourth letter of its extension: APP.CON. The first pass
  // has only the long name on disk; the second adds app.con, which the cut name would reach. Both
  // must end with 64, since otherwise the second pass would rewrite a file that the settings never
  // named.
  for (const bool short_one_too : {false, true}) {
    TempDir dir;
    write_settings(dir, "app.conf");
    dir.write("app.conf", numbered_lines(60));
    if (short_one_too) dir.write("app.con", numbered_lines(60));
    const RunResult run = explained_run(dir);
    EXPECT_EQ(run.output, report_at(64, 6));
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.errors,
              "koslan2: step 6, opening the target for reading D:\\APP.CON: Bad file name; the "
              "name app.conf was cut to 8.3 as APP.CON; app.conf is there under its long name, "
              "and the run reaches no other file in its place: give it an 8.3 name or an 8.3 "
              "link\n");
    EXPECT_EQ(dir.read("app.conf"), numbered_lines(60));
    if (short_one_too) {
      EXPECT_EQ(dir.read("app.con"), numbered_lines(60));
    }
  }
}

TEST(ExplanationBinary, ADirectoryCutTo8Dot3IsRefusedWhereItsLongNameIsThere) {
  TempDir dir;
  // A name without a dot spills into the extension when it is cut: Documents (9 characters) gives
  // DOCUMENT and S, configuration (13) gives CONFIGUR and ATI, and its last two letters are
  // dropped. The expected line tells both cuts, but reports only Documents, the first on the way,
  // as being there under its long name.
  std::filesystem::create_directories(dir / "Documents/configuration");
  dir.write("Documents/configuration/app.cfg", numbered_lines(60));
  write_settings(dir, "Documents/configuration/app.cfg");
  const RunResult run = explained_run(dir);
  EXPECT_EQ(run.output, report_at(64, 6));
  EXPECT_EQ(run.errors,
            "koslan2: step 6, opening the target for reading D:\\DOCUMENT.S/CONFIGUR.ATI/APP.CFG: "
            "Bad file name; the name Documents was cut to 8.3 as DOCUMENT.S; the name "
            "configuration was cut to 8.3 as CONFIGUR.ATI; Documents is there under its long "
            "name, and the run reaches no other directory in its place: cd into it and give a "
            "relative name, or map a drive to it\n");
  EXPECT_EQ(dir.read("Documents/configuration/app.cfg"), numbered_lines(60));
}

// Where the long name is not there, the cut name is sought as before, and the cut is told.
TEST(ExplanationBinary, ACutNameWithoutItsLongNameIsSoughtAsCutAndTheCutIsTold) {
  // Nothing on disk is called webapp.conf, so the cut is no ground for refusal: the error is 53
  // for a file not found, where the tests above get 64.
  TempDir dir;
  write_settings(dir, "webapp.conf");
  const RunResult run = explained_run(dir);
  EXPECT_EQ(run.output, report_at(53, 6));
  EXPECT_EQ(run.errors, "koslan2: step 6, opening the target for reading D:\\WEBAPP.CON (" +
                            dir.path() +
                            "/WEBAPP.CON): no such file; the name webapp.conf was "
                            "cut to 8.3 as WEBAPP.CON\n");
  // A cut name that is there is reached as today.
  dir.write("WEBAPP.CON", numbered_lines(60));
  // This call runs the binary twice on WEBAPP.CON, and the content checked below is what the
  // second run left. A successful run does not mention the cut.
  const RunResult reached = explained_run(dir);
  EXPECT_EQ(reached.output, "");
  EXPECT_EQ(reached.status, 0);
  EXPECT_EQ(reached.errors, "");
  EXPECT_EQ(dir.read("WEBAPP.CON"), support::expected_rewrite());
}

TEST(ExplanationBinary, ASettingsFileWithLinuxLineEndsIsToldHowToConvertIt) {
  TempDir dir;
  // No CR and no comma ends an item here, so step 3 takes the whole file as item 1 and step 4
  // finds nothing left to read. The target exists and is long enough, so the failure can come only
  // from the settings.
  dir.write("KOSLAN.CFG", "NEW\ntarget.txt\n");
  dir.write("target.txt", numbered_lines(60));
  const RunResult run = explained_run(dir);
  EXPECT_EQ(run.output, report_at(62, 4));
  EXPECT_EQ(run.errors,
            "koslan2: step 4, reading item 2 (the target's name) of the settings file "
            "D:\\KOSLAN.CFG: Input past end of file; the settings file holds two items, each "
            "ended by CR LF or a comma; one written with LF line ends only reads as a single "
            "item: convert it with sed -i 's/$/\\r/' KOSLAN.CFG\n");
  EXPECT_EQ(dir.read("target.txt"), numbered_lines(60));
}

// Every step that can fail has its words, its file and the cause in the line.
TEST(ExplanationBinary, EachFailingStepIsNamedWithItsFileAndCause) {
  struct Case {
    const char* what;
    std::string settings;
    std::string target;  // the bytes of target.txt; none when empty
    int error;
    int step;
    const char* line;  // a pattern for the whole line
  };
  const Case cases[] = {
      {"empty settings file", "", "", 62, 3,
       R"(koslan2: step 3, reading item 1 \(the replacement text\) of the settings file )"
       R"(D:\\KOSLAN\.CFG: Input past end of file; the settings file holds two items, .*)"},
      {"missing target", "NEW\r\ntarget.txt\r\n", "", 53, 6,
       R"(koslan2: step 6, opening the target for reading D:\\TARGET\.TXT \(/.*/TARGET\.TXT\): )"
       R"(no such file)"},
      {"short target", "NEW\r\ntarget.txt\r\n", numbered_lines(10), 62, 17,
       R"(koslan2: step 17, reading line 11 of the target D:\\TARGET\.TXT: Input past end of )"
       R"(file; the target has fewer than 52 lines ended by CR LF or CR \(a file with LF line )"
       R"(ends reads as one line\); it is left as it was)"},
      {"dot name", "NEW\r\n.config/x\r\n", "", 64, 6,
       R"(koslan2: step 6, opening the target for reading \.config/x: Bad file name; the name )"
       R"(\.config starts with a dot, which a DOS name may not \(only \. and \.\. do\))"
       R"(; the ways around: cd into the file's directory and give its name alone, map a )"
       R"(drive onto that directory \(KOSLAN_DRIVE_D=/its/path and D:\\NAME\.EXT\), or give )"
       R"(the file an 8\.3 link)"},
      {"long name with a dot", "NEW\r\napplication.cfg\r\n", "", 64, 6,
       R"(koslan2: step 6, .* application\.cfg: Bad file name; the name application\.cfg )"
       R"(holds a second dot once cut to 8\.3 \(8 characters, a dot, 3 characters\))"
       R"(; the ways around: cd into the file's directory and give its name alone, map a )"
       R"(drive onto that directory \(KOSLAN_DRIVE_D=/its/path and D:\\NAME\.EXT\), or give )"
       R"(the file an 8\.3 link)"},
      {"missing directory", "NEW\r\nnone/target.txt\r\n", "", 76, 6,
       R"(koslan2: step 6, opening the target for reading D:\\NONE/TARGET\.TXT \(/.*/NONE\): )"
       R"(no such directory on the way)"},
      {"a file as a directory", "NEW\r\ntarget.txt/x\r\n", numbered_lines(60), 76, 6,
       R"(koslan2: step 6, opening the target for reading D:\\TARGET\.TXT/X \(/.*/target\.txt\): )"
       R"(no such directory on the way)"},
      {"target a directory", "NEW\r\nsub\r\n", "", 75, 6,
       R"(koslan2: step 6, opening the target for reading D:\\SUB \(/.*/sub\): a directory, not a file)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Written even when the settings are empty: an empty file fails at step 3 with 62, whereas a
    // missing one would fail at step 2 with 53.
    dir.write("KOSLAN.CFG", c.settings);
    if (!c.target.empty()) dir.write("target.txt", c.target);
    // Made for every row, though only the last one names it as its target.
    std::filesystem::create_directories(dir / "sub");
    const RunResult run = explained_run(dir);
    EXPECT_EQ(run.output, report_at(c.error, c.step)) << c.what;
    // regex_match must cover the whole text, and the dot of this grammar does not match a line
    // feed, so a second line on standard error fails the row even where the pattern has a
    // wildcard.
    EXPECT_TRUE(std::regex_match(run.errors, std::regex(std::string{c.line} + "\n")))
        << c.what << run.errors;
  }
}

// Item 2 and the directory names on the way may hold control bytes and escape sequences: the
// line shows them as \xHH, so that it stays one line and a terminal acts on none of them.
TEST(ExplanationBinary, ControlBytesInItem2OrInTheHostsNamesAreShownAsHexInOneLine) {
  TempDir dir;
  // The quotes keep the CR LF inside item 2 instead of ending it. In the expected line it becomes
  // \x0d\x0a, and the b after it is the item's own last letter.
  dir.write("KOSLAN.CFG", "NEW\r\n\"a\x1b]0;title\x07\r\nb\"\r\n");
  const RunResult run = explained_run(dir);
  EXPECT_EQ(run.output, report_at(64, 6));
  EXPECT_EQ(run.errors,
            "koslan2: step 6, opening the target for reading a\\x1b]0;title\\x07\\x0d\\x0ab: Bad "
            "file name; a name may not hold a control character\n");

  // The second half puts the odd bytes into the working directory's name, so they reach the line
  // through the host path and not through the settings.
  const std::string odd = "new\nline\x1b[2J";
  std::filesystem::create_directories(dir / odd);
  support::write_file(dir / odd + "/KOSLAN.CFG", "NEW\r\nmissing.txt\r\n");
  RunOptions options;
  options.environment["KOSLAN_EXPLAIN"] = "1";
  const RunResult in_odd = run_koslan2(dir / odd, options);
  EXPECT_EQ(in_odd.output, report_at(53, 6));
  // The one line feed allowed is the one that ends the line; the one in the directory's name must
  // have become \x0a.
  EXPECT_EQ(std::count(in_odd.errors.begin(), in_odd.errors.end(), '\n'), 1) << in_odd.errors;
  EXPECT_EQ(in_odd.errors.find('\x1b'), std::string::npos) << in_odd.errors;
  // Only the part with the host path is compared, as no drive is mapped in this run and the DOS
  // path before it is not pinned down.
  EXPECT_NE(
      in_odd.errors.find("(" + dir.path() + "/new\\x0aline\\x1b[2J/MISSING.TXT): no such file"),
      std::string::npos)
      << in_odd.errors;
}

// A directory on the way that the user may not search is named as the host path: the one
// that refused, not a spelling of the whole path that lies nowhere.
TEST(ExplanationBinary, ADirectoryTheUserMayNotSearchIsTheHostPathOfTheRefusal) {
  // Another user is needed because root passes the permission checks on directories, and the owner
  // may search a directory of mode 0700.
  SKIP_IF_MISSING(support::missing_other_user());
  TempDir dir;
  std::filesystem::create_directories(dir / "closed");
  std::filesystem::create_directories(dir / "work");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
  // The modes are set by chmod because those given at creation are narrowed by the umask. The
  // working directory must stay open to the other user, so that the run gets past the settings
  // file and fails only at closed.
  ASSERT_EQ(::chmod((dir / "work").c_str(), 0777), 0);
  // The target is never created: the search of closed is refused before its content matters, which
  // gives 75 and not the 53 of a missing file.
  support::write_file(dir / "work/KOSLAN.CFG", "NEW\r\n../closed/target.txt\r\n");
  RunOptions options = on_drive_d(dir);
  options.user = "nobody";
  const RunResult run = run_koslan2(dir / "work", options);
  EXPECT_EQ(run.output, report_at(75, 6));
  EXPECT_EQ(run.errors, "koslan2: step 6, opening the target for reading D:\\CLOSED/TARGET.TXT (" +
                            dir.path() + "/closed): permission denied\n");
}

TEST(ExplanationBinary, OnlyTheValueOneAsksAndASuccessfulRunExplainsNothing) {
  TempDir dir;
  RunOptions options = on_drive_d(dir, false);
  // There is no KOSLAN.CFG yet, so each of these runs fails and would have something to explain;
  // silence after a success would prove nothing. The value 11 shows that beginning with 1 is not
  // enough.
  for (const char* value : {"0", "yes", "", "11"}) {
    options.environment["KOSLAN_EXPLAIN"] = value;
    EXPECT_EQ(run_koslan2(dir.path(), options).errors, "") << value;
  }
  // From here on the run can succeed, and the variable is set to 1, so the empty standard error
  // comes from the success alone.
  write_settings(dir, "target.txt");
  dir.write("target.txt", numbered_lines(60));
  const RunResult run = run_koslan2(dir.path(), on_drive_d(dir));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
}

}  // namespace
