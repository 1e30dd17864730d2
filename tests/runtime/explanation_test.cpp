// The line that explains a failure: the step, the file, the host's view or the report's
// message, and the facts of the step.
#include "runtime/explanation.h"

#include <gtest/gtest.h>

namespace {

using runtime::Explanation;

TEST(Explanation, TheStepItsFileTheHostsPathAndDetailAndTheFactsMakeTheLine) {
  Explanation explanation;
  explanation.begin_step("step 6, opening the target for reading", 1);
  explanation.name_channel(1, "app.conf");
  explanation.name_channel(1, "D:\\APP.CON");
  explanation.note("the name app.conf was cut to 8.3 as APP.CON");
  EXPECT_EQ(explanation.line("File not found", "no such file or directory", "/home/u/APP.CON"),
            "koslan2: step 6, opening the target for reading D:\\APP.CON (/home/u/APP.CON): no "
            "such file or directory; the name app.conf was cut to 8.3 as APP.CON");
}

TEST(Explanation, WithoutTheHostsDetailTheMessageIsTheCauseAndNoHostPathIsShown) {
  Explanation explanation;
  explanation.begin_step("step 3, reading item 1 (the replacement text) of the settings file", 2);
  explanation.name_channel(2, "C:\\W\\KOSLAN.CFG");
  EXPECT_EQ(explanation.line("Input past end of file", "", "/w/KOSLAN.CFG"),
            "koslan2: step 3, reading item 1 (the replacement text) of the settings file "
            "C:\\W\\KOSLAN.CFG: Input past end of file");
  EXPECT_EQ(explanation.line("Input past end of file", "access denied", ""),
            "koslan2: step 3, reading item 1 (the replacement text) of the settings file "
            "C:\\W\\KOSLAN.CFG: access denied");
}

TEST(Explanation, ANewStepForgetsTheFactsOfTheOneBeforeAndAStepOnNoChannelNamesNoFile) {
  Explanation explanation;
  explanation.begin_step("step 6, opening the target for reading", 1);
  explanation.name_channel(1, "D:\\T.TXT");
  explanation.note("an old fact");
  explanation.begin_step("step 1, clearing the screen", 0);
  EXPECT_EQ(explanation.line("Device I/O error", ""),
            "koslan2: step 1, clearing the screen: "
            "Device I/O error");
  explanation.begin_step("step 7, reading line 1 of the target", 1);
  EXPECT_EQ(explanation.line("Device I/O error", ""),
            "koslan2: step 7, reading line 1 of the target D:\\T.TXT: Device I/O error");
}

// A name may hold any byte; the line holds none that a terminal would act on: control bytes,
// DEL, the C1 controls and bytes that are no UTF-8 are shown as \xHH, UTF-8 text as it is.
TEST(Explanation, BytesATerminalWouldActOnAreShownAsHexAndTheLineStaysOneLine) {
  Explanation explanation;
  explanation.begin_step("step 6, opening the target for reading", 1);
  explanation.name_channel(1, "a\x1b[31mRED\r\nb\x07\x7f");
  explanation.note(
      "the name \xc2\x9b"
      "2J caf\xc3\xa9 \xff\xc3 was kept");
  EXPECT_EQ(explanation.line("Bad file name", "", ""),
            "koslan2: step 6, opening the target for reading "
            "a\\x1b[31mRED\\x0d\\x0ab\\x07\\x7f: Bad file name; the name \\xc2\\x9b2J "
            "caf\xc3\xa9 \\xff\\xc3 was kept");
  EXPECT_EQ(explanation.line("x", "no such file", "/tmp/new\nline\t\xe2\x82\xac"),
            "koslan2: step 6, opening the target for reading a\\x1b[31mRED\\x0d\\x0ab\\x07\\x7f "
            "(/tmp/new\\x0aline\\x09\xe2\x82\xac): no such file; the name \\xc2\\x9b2J "
            "caf\xc3\xa9 \\xff\\xc3 was kept");
}

TEST(Explanation, BeforeAnyStepTheRunIsStarting) {
  const Explanation explanation;
  EXPECT_EQ(explanation.line("Incorrect DOS version", ""),
            "koslan2: starting: Incorrect DOS version");
}

}  // namespace
