// The system's text files cut into lines and fields as the account files and mount tables
// need them: empty fields kept where separators meet, a last line without its LF kept.
#include "host/posix/system_files.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace {

using host::posix::contents_of;
using host::posix::fields_of;
using host::posix::lines_of;
using Parts = std::vector<std::string_view>;

TEST(SystemFiles, FieldsKeepTheEmptyOnesBetweenAndAfterSeparators) {
  EXPECT_EQ(fields_of("root:x:0:0:root:/root:/bin/bash", ':'),
            (Parts{"root", "x", "0", "0", "root", "/root", "/bin/bash"}));
  EXPECT_EQ(fields_of("devs:x:1002:", ':'), (Parts{"devs", "x", "1002", ""}));
  EXPECT_EQ(fields_of("a::b", ':'), (Parts{"a", "", "b"}));
  EXPECT_EQ(fields_of("alice", ','), (Parts{"alice"}));
  EXPECT_EQ(fields_of("", ','), Parts{});
}

TEST(SystemFiles, LinesEndAtEachLfAndALastLineWithoutOneCounts) {
  EXPECT_EQ(lines_of("a\nb\n"), (Parts{"a", "b"}));
  EXPECT_EQ(lines_of("a\n\nb"), (Parts{"a", "", "b"}));
  EXPECT_EQ(lines_of(""), Parts{});
}

TEST(SystemFiles, AFileIsReadWholeAndAMissingOneIsEmpty) {
  support::TempDir dir;
  const std::string big(10000, 'x');  // more than one read's block
  dir.write("group", big + "\nroot:x:0:\n");
  EXPECT_EQ(contents_of((dir / "group").c_str()), big + "\nroot:x:0:\n");
  EXPECT_EQ(contents_of((dir / "none").c_str()), "");
}

}  // namespace
