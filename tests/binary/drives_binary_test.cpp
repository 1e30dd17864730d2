// The current drive on the built binary: a drive is the current one when its directory holds
// the working directory, however the directory is spelled or reached (a symbolic link, a
// trailing slash, a "..", a doubled slash, a bind mount).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/needs.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::RunOptions;
using support::TempDir;

// The tree of every case: real/ holds T.TXT and the working directory real/sub/, link is a
// symbolic link to real, sublink one to real/sub, and bind an empty directory that a case may
// mount real onto.
struct DriveCase {
  std::string name;
  std::map<std::string, std::string> drives;  // letter -> mapping, below the test directory
  std::string target;                         // where "\T.TXT" lies, below the test directory
  bool mounts_bind = false;                   // mount real onto bind before the run
  std::string work = "real/sub";              // the working directory, below the test directory
  std::string sibling{};                      // an empty directory made before the run, if any
};

void PrintTo(const DriveCase& row, std::ostream* out) {
  *out << row.name;
}

class CurrentDrive : public ::testing::TestWithParam<DriveCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "real/sub");
    std::filesystem::create_directories(dir / "bind");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    std::filesystem::create_directory_symlink(dir / "real/sub", dir / "sublink");
    support::write_file(dir / "real/sub/KOSLAN.CFG", "NEW\r\n\\t.txt\r\n");
    support::write_file(dir / "real/t.txt", support::numbered_lines(60));
    support::write_file(dir / "real/sub/t.txt", support::numbered_lines(60));
  }

  // The run in the case's working directory, under a mount namespace of its own when the case
  // mounts: the mount is gone with the run.
  support::RunResult run(const DriveCase& row) {
    RunOptions options;
    for (const auto& [letter, mapping] : row.drives) {
      options.environment["KOSLAN_DRIVE_" + letter] = dir.path() + "/" + mapping;
    }
    if (!row.mounts_bind) return support::run_koslan2(dir / row.work, options);
    options.wrapper = {"unshare", "-m", "sh", "-c",
                       "mount --bind '" + (dir / "real") + "' '" + (dir / "bind") + "' && cd '" +
                           (dir / row.work) + "' && exec \"$0\""};
    return support::run_koslan2(dir.path(), options);
  }

  // Why this process may not mount in a namespace of its own, naming the call that failed.
  std::string missing_bind_mount() {
    if (std::string missing = support::missing_root("a bind mount"); !missing.empty()) {
      return missing;
    }
    if (std::string missing = support::missing_tool("unshare"); !missing.empty()) return missing;
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
      return "unshare -m fails here (no mount namespace for this process, as in a chroot or "
             "container)";
    }
    const std::string probe =
        "unshare -m mount --bind '" + (dir / "real") + "' '" + (dir / "bind") + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return "mount --bind fails inside unshare -m here";
    return "";
  }

  TempDir dir;
};

TEST_P(CurrentDrive, HoldsTheWorkingDirectoryAndRootsTheTarget) {
  const DriveCase& row = GetParam();
  if (row.mounts_bind) SKIP_IF_MISSING(missing_bind_mount());
  if (!row.sibling.empty()) std::filesystem::create_directory(dir / row.sibling);
  const support::RunResult result = run(row);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(support::read_file(dir / row.target), support::expected_rewrite());
}

// The target is the current directory itself: a directory, whatever file beside it bears its
// name in capitals.
TEST_F(CurrentDrive, NamedWholeIsTheWorkingDirectoryItself) {
  support::write_file(dir / "real/sub/KOSLAN.CFG", "NEW\r\n\\SUB\r\n");
  support::write_file(dir / "real/SUB", support::numbered_lines(60));
  DriveCase row{"", {{"D", "real"}}, "real/SUB"};
  const support::RunResult result = run(row);
  EXPECT_EQ(result.output, support::report_at("Path/File access error", 6));
  EXPECT_EQ(result.status, 75);
  EXPECT_EQ(support::read_file(dir / "real/SUB"), support::numbered_lines(60));
}

// Only whole names lead back to the working directory: from \SUB, the name \SUBX\T.TXT is
// T.TXT in the directory SUBX beside it, never X\T.TXT below the working directory.
TEST_F(CurrentDrive, ANameThatOnlyBeginsWithTheCurrentDirectorysNameIsADirectoryBesideIt) {
  support::write_file(dir / "real/sub/KOSLAN.CFG", "NEW\r\n\\SUBX\\T.TXT\r\n");
  std::filesystem::create_directories(dir / "real/subx");
  std::filesystem::create_directories(dir / "real/sub/x");
  support::write_file(dir / "real/subx/t.txt", support::numbered_lines(60));
  support::write_file(dir / "real/sub/x/t.txt", support::numbered_lines(60));
  const support::RunResult result = run(DriveCase{"", {{"D", "real"}}, "real/subx/t.txt"});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(support::read_file(dir / "real/subx/t.txt"), support::expected_rewrite());
  EXPECT_EQ(support::read_file(dir / "real/sub/x/t.txt"), support::numbered_lines(60));
}

INSTANTIATE_TEST_SUITE_P(
    MappingSpelledAnyWay, CurrentDrive,
    ::testing::Values(DriveCase{"symbolic_link", {{"D", "link"}}, "real/t.txt"},
                      DriveCase{"link_with_trailing_slashes", {{"D", "link//"}}, "real/t.txt"},
                      DriveCase{"dot_dot_component", {{"D", "real/sub/.."}}, "real/t.txt"},
                      DriveCase{"doubled_slash", {{"D", "/real"}}, "real/t.txt"},
                      // Both map the working directory's ancestors: the deeper one is current.
                      DriveCase{
                          "deeper_link_wins", {{"D", "link"}, {"E", "sublink"}}, "real/sub/t.txt"},
                      DriveCase{"drive_through_a_bind_mount", {{"D", "bind"}}, "real/t.txt", true},
                      DriveCase{"working_directory_through_a_bind_mount",
                                {{"D", "real"}},
                                "real/t.txt",
                                true,
                                "bind/sub"},
                      // The current directory is the working directory itself, never a
                      // directory found by its name: SUB beside sub holds no KOSLAN.CFG.
                      DriveCase{"working_directory_beside_its_name_in_capitals",
                                {{"D", "real"}},
                                "real/t.txt",
                                false,
                                "real/sub",
                                "real/SUB"}),
    [](const ::testing::TestParamInfo<DriveCase>& info) { return info.param.name; });

}  // namespace
