// The README's preview recipe, run as written on a settings file that names an absolute path:
// the real target stays as it was, the preview shows the change, and nothing is left behind.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/binary_run.h"
#include "support/needs.h"
#include "support/row_name.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

#ifndef KOSLAN2_README
#define KOSLAN2_README ""
#endif

namespace {

// The shell block that follows the line starting "Previewing a change safely".
std::string preview_recipe() {
  std::ifstream in(KOSLAN2_README);
  std::string line;
  bool after = false;
  bool inside = false;
  std::string recipe;
  while (std::getline(in, line)) {
    if (line.starts_with("Previewing a change safely")) after = true;
    if (!after) continue;
    if (!inside && line == "```sh") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      recipe += line + "\n";
    }
  }
  return recipe;
}

// Where the settings file's target lies, seen from the directory that holds it.
enum class Where : std::uint8_t { absolute, relative, subdirectory, other_drive };

struct Case {
  const char* name;
  Where where;
  int lines;           // of the real target: fewer than 52 make the run fail
  bool as_nobody;      // the recipe run by an ordinary user
  const char* status;  // the line the recipe prints
};

class PreviewRecipe : public ::testing::TestWithParam<Case> {};

// The real target is under a directory of its own, /tmp/kpXXXXXX/etc/myapp.cfg (names that
// fit 8.3); the settings file names it absolutely, relatively, through a subdirectory of the
// working directory, or on drive D: that the user's environment maps onto its directory (as
// the README's way around a long name does). The recipe runs with PATH finding koslan2 and
// TMPDIR a directory of the test's, so that what it leaves behind is seen.
TEST_P(PreviewRecipe, LeavesTheRealTargetUntouchedShowsTheChangeAndCleansUp) {
  const Case& c = GetParam();
  const std::string recipe = preview_recipe();
  ASSERT_NE(recipe, "") << "no recipe in " << KOSLAN2_README;
  if (c.as_nobody) SKIP_IF_MISSING(support::missing_other_user());
  support::TempDir dir;
  char real[] = "/tmp/kpXXXXXX";
  ASSERT_NE(::mkdtemp(real), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove_real{real};
  const std::string work = c.where == Where::absolute || c.where == Where::other_drive
                               ? dir / "work"
                               : std::string{real};
  std::filesystem::create_directories(std::string{real} + "/etc");
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "tmp");
  const std::string target = std::string{real} + "/etc/myapp.cfg";
  support::write_file(target, support::numbered_lines(c.lines));
  const std::string item2 = c.where == Where::absolute       ? target
                            : c.where == Where::relative     ? "myapp.cfg"
                            : c.where == Where::subdirectory ? "etc/myapp.cfg"
                                                             : "D:\\myapp.cfg";
  if (c.where == Where::relative)
    support::write_file(work + "/myapp.cfg", support::numbered_lines(c.lines));
  const std::string real_target = c.where == Where::relative ? work + "/myapp.cfg" : target;
  support::write_file(work + "/KOSLAN.CFG", "NEW\r\n" + item2 + "\r\n");
  std::filesystem::create_symlink(support::koslan2_path(), dir / "bin/koslan2");
  support::write_file(dir / "recipe.sh", recipe);
  std::string command = "cd '" + work + "' && KOSLAN_DRIVE_D='" + real + "/etc' PATH='" +
                        (dir / "bin") + ":/usr/bin:/bin' TMPDIR='" + (dir / "tmp") + "' sh '" +
                        (dir / "recipe.sh") + "' >'" + (dir / "out.txt") + "' 2>&1";
  if (c.as_nobody) {
    for (const std::string& path :
         {dir.path(), dir / "tmp", dir / "bin", std::string{real}, std::string{real} + "/etc", work,
          real_target, work + "/KOSLAN.CFG"}) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
    command = "runuser -u nobody -- sh -c \"" + command + "\"";
  }
  const int status = std::system(command.c_str());
  EXPECT_NE(status, -1);
  const std::string out = support::read_file(dir / "out.txt");
  EXPECT_EQ(support::read_file(real_target), support::numbered_lines(c.lines)) << out;
  EXPECT_NE(out.find(c.status), std::string::npos) << out;
  if (std::string_view{c.status} == "status 0") {
    EXPECT_NE(out.find("+NEW\r"), std::string::npos) << out;  // line 19 in the preview
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PreviewRecipe,
    ::testing::Values(Case{"absolute", Where::absolute, 60, false, "status 0"},
                      Case{"relative", Where::relative, 60, false, "status 0"},
                      Case{"subdirectory", Where::subdirectory, 60, false, "status 0"},
                      Case{"failing", Where::absolute, 10, false, "status 62"},
                      Case{"on_a_drive_the_user_maps", Where::other_drive, 60, false, "status 68"},
                      Case{"absolute_as_nobody", Where::absolute, 60, true, "status 0"},
                      Case{"failing_as_nobody", Where::subdirectory, 10, true, "status 62"}),
    support::RowName<&Case::name>{});

}  // namespace
