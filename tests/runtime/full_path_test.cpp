#include "runtime/full_path.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/failure.h"
#include "support/sim_host.h"

namespace {

// E: is the current drive with \WORK its current directory; D: stands at its root.
class FullPathTest : public ::testing::Test {
 protected:
  FullPathTest() {
    host.drive = 'E';
    host.current_directories = {{'E', "WORK"}, {'D', ""}, {'A', ""}};
  }

  // The full path, or "error N" for a name that fails.
  std::string built(const std::string& name) {
    try {
      return full_path::build(name, host);
    } catch (const failure::Raised& raised) {
      return "error " + std::to_string(raised.error);
    }
  }

  sim::SimHost host;
};

struct Case {
  const char* name;
  const char* full_path;
};

TEST_F(FullPathTest, BuildsEachNameOfTheTableByTheNameRules) {
  const Case cases[] = {
      // the examples
      {"cfg/x.txt", "E:\\WORK\\CFG/X.TXT"},
      {"..\\A.B", "E:\\A.B"},
      {"E:\\DATA.TEXT", "E:\\DATA.TEX"},
      {"LONGFILENAME", "E:\\WORK\\LONGFILE.NAM"},
      {"D:X", "D:\\X"},
      {".\\Data.Txt", "E:\\WORK\\DATA.TXT"},
      {"MY FILE.TXT", "E:\\WORK\\MY FILE.TXT"},
      // one file under three spellings
      {"data.txt", "E:\\WORK\\DATA.TXT"},
      {"DATA.TXT", "E:\\WORK\\DATA.TXT"},
      // names that break a rule
      {"E:\\..\\X", "error 64"},
      {"A.B.D", "error 64"},
      {"*.TXT", "error 64"},
      {"A<B", "error 64"},
      {"A:B:X", "error 64"},
      {"VERYLONGNAME.TXT", "error 64"},
      // the 8-character name part and the 3-character extension
      {"ABCDEFGH", "E:\\WORK\\ABCDEFGH"},
      {"ABCDEFGHI", "E:\\WORK\\ABCDEFGH.I"},
      {"ABCDEFGHIJKLMN", "E:\\WORK\\ABCDEFGH.IJK"},
      {"ABCDEFGHI.TXT", "error 64"},
      {"A.TXTX", "E:\\WORK\\A.TXT"},
      {"A.TEXTFILE", "E:\\WORK\\A.TEX"},
      {"LONGDIRECTORY\\X", "E:\\WORK\\LONGDIRE.CTO\\X"},
      {"a.b\\c.d", "E:\\WORK\\A.B\\C.D"},
      // "." and ".."
      {".", "E:\\WORK\\"},
      {"..", "E:\\"},
      {"SUB\\.", "E:\\WORK\\SUB\\"},
      {"SUB\\..", "E:\\WORK\\"},
      {"SUB\\..\\X", "E:\\WORK\\X"},
      {"A\\B\\..\\..\\X", "E:\\WORK\\X"},
      {"\\..", "error 64"},
      {"..\\..", "error 64"},
      {"D:..", "error 64"},
      {"...", "error 64"},
      {".X", "error 64"},
      {"..X", "error 64"},
      {"SUB\\.X", "error 64"},
      // drives and separators
      {"\\X", "E:\\X"},
      {"/X", "E:/X"},
      {"e:x", "E:\\WORK\\X"},
      {"d:\\dir/x", "D:\\DIR/X"},
      {"D:", "D:\\"},
      {"E:", "E:\\WORK\\"},
      // every other byte is an ordinary name character
      {"\x80\xFF!#$%&'()-@^_`{}~", "E:\\WORK\\\x80\xFF!#$%&'.()-"},
      {"@^_`{}~", "E:\\WORK\\@^_`{}~"},
      {" ", "E:\\WORK\\ "},
      {"LPT1", "E:\\WORK\\LPT1"},
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.name), c.full_path) << "name " << c.name;
}

TEST_F(FullPathTest, RefusesEveryForbiddenCharacterAndTheWildcards) {
  std::string refused = "\"+,:;<=>[]|*?";
  for (int byte = 1; byte < 0x20; ++byte) refused += static_cast<char>(byte);
  for (char c : refused) {
    EXPECT_EQ(built(std::string("AB") + c + "C"), "error 64") << "byte " << int(c);
    EXPECT_EQ(built(std::string("DIR") + c + "\\X"), "error 64") << "byte " << int(c);
  }
  EXPECT_EQ(built(std::string("A\0B", 3)), "error 64");
  EXPECT_EQ(built("A?"), "error 64");
  EXPECT_EQ(built("A.T*"), "error 64");
}

TEST_F(FullPathTest, AWildcardDroppedWithTheExtensionsFourthCharacterIsNotSeen) {
  EXPECT_EQ(built("A.TXT*"), "E:\\WORK\\A.TXT");
  // A forbidden character is refused even where it would be dropped.
  EXPECT_EQ(built("A.TXT+"), "error 64");
}

TEST_F(FullPathTest, AllowsAPathOf129CharactersAndRefusesOneOf130) {
  std::string base = "D:";
  for (int k = 0; k < 13; ++k) base += "\\ABCDEFGH";
  ASSERT_EQ(base.size(), 119u);
  const std::string longest = base + "\\ABCDEF.GH";
  ASSERT_EQ(longest.size(), 129u);
  EXPECT_EQ(built(longest), longest);
  EXPECT_EQ(built(longest + "I"), "error 64");
  EXPECT_EQ(built(base + "\\ABCDEFGH\\X"), "error 64");
  // Dropped extension characters never count; a ".." gives its room back.
  EXPECT_EQ(built(base + "\\ABCDE.GHIJK"), base + "\\ABCDE.GHI");
  EXPECT_EQ(built(base + "\\AB\\..\\ABCDEF.GH"), longest);
  // The path counts as it grows: the separator before a ".." already breaks the limit.
  EXPECT_EQ(built(longest + "\\.."), "error 64");
}

TEST_F(FullPathTest, CountsTheCurrentDirectoryAgainstTheLimit) {
  host.current_directories['E'] = std::string(60, 'W') + "\\" + std::string(60, 'V');
  // E:\ + 121 characters + \ = 125: four more characters fit, five do not.
  EXPECT_EQ(built("ABCD").size(), 129u);
  EXPECT_EQ(built("ABCDE"), "error 64");
  EXPECT_EQ(built("\\ABCDE"), "E:\\ABCDE");
}

TEST_F(FullPathTest, ADriveWhoseCurrentDirectoryCannotBeReadIsUnavailable) {
  EXPECT_EQ(built("Q:X"), "error 68");
  EXPECT_EQ(built("q:"), "error 68");
  host.current_directories.erase('E');
  EXPECT_EQ(built("X"), "error 68");
  // From the root no current directory is asked for.
  EXPECT_EQ(built("Q:\\X"), "Q:\\X");
}

TEST_F(FullPathTest, ARuleBrokenBeforeTheDriveIsAskedForStillGivesTheDriveFirst) {
  EXPECT_EQ(built("Q:A<B"), "error 68");
}

}  // namespace
