// The README's preview recipe, run as written on a settings file that names an absolute path:
// the real target stays as it was, the preview shows the change, and nothing is left behind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/binary_run.h"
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

TEST(PreviewRecipe, LeavesAnAbsoluteTargetUntouchedShowsTheChangeAndCleansUp) {
  const std::string recipe = preview_recipe();
  ASSERT_NE(recipe, "") << "no recipe in " << KOSLAN2_README;
  support::TempDir dir;
  // The real target's absolute path has names that fit 8.3: /tmp/kpXXXXXX/etc/myapp.cfg.
  char real[] = "/tmp/kpXXXXXX";
  ASSERT_NE(::mkdtemp(real), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove_real{real};
  std::filesystem::create_directories(std::string{real} + "/etc");
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "tmp");
  const std::string target = std::string{real} + "/etc/myapp.cfg";
  support::write_file(target, support::numbered_lines(60));
  support::write_file(dir / "work/KOSLAN.CFG", "NEW\r\n" + target + "\r\n");
  std::filesystem::create_symlink(support::koslan2_path(), dir / "bin/koslan2");
  support::write_file(dir / "recipe.sh", recipe);
  const std::string command = "cd '" + (dir / "work") + "' && PATH='" + (dir / "bin") +
                              ":/usr/bin:/bin' TMPDIR='" + (dir / "tmp") + "' sh '" +
                              (dir / "recipe.sh") + "' >'" + (dir / "out.txt") + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0);
  const std::string out = support::read_file(dir / "out.txt");
  EXPECT_EQ(support::read_file(target), support::numbered_lines(60)) << out;
  EXPECT_NE(out.find("status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("+NEW\r"), std::string::npos) << out;  // line 19 in the preview
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << out;
}

}  // namespace
