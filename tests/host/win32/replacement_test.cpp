// Whole replacement of a rewritten file on Windows itself.
#include "host/win32/replacement.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/win32/drives.h"
#include "host/win32/win32_host.h"
#include "patch/text_file.h"
#include "runtime/channels.h"
#include "scratch_dir.h"
#include "support/raised.h"
#include "support/row_name.h"
#include "win32_test.h"

namespace {

using host::Access;
using runtime::Direction;
using win32_test::describe;
using win32_test::HeldOpen;
using win32_test::ScratchDir;

// The tests share one order of calls: begin() opens the target and starts its replacement, write()
// fills it, the target is closed, and then the replacement is either committed or abandoned. The
// target handle and the replacement handle are separate, and a test has to finish with both. A
// fault that converts to true means failure, hence EXPECT_FALSE on a commit that should succeed.
class Win32Replacement : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("TARGET.TXT", "old bytes\r\n"); }

  // Opens the target for writing and begins its replacement; the replacement's handle.
  host::Handle begin() {
    const host::Result<host::Handle> opened =
        windows->open(dir.full_path("TARGET.TXT"), Access::write_only);
    EXPECT_TRUE(opened.ok()) << describe(opened.fault);
    target = opened.value;
    const host::Result<std::optional<host::Handle>> begun = windows->begin_replacement(target);
    // Success alone is not enough here: begin_replacement also succeeds with an empty optional,
    // which means the file is to be written in place.
    EXPECT_TRUE(begun.ok()) << describe(begun.fault);
    EXPECT_TRUE(begun.value.has_value()) << "written in place";
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
    // -1 stands in for a missing handle instead of reading an empty optional.
    return begun.value.value_or(-1);
  }

  void write(host::Handle h, std::string_view bytes) {
    EXPECT_TRUE(windows->write(h, {}).ok());  // the cut before the first block
    EXPECT_EQ(windows->write(h, bytes).value, bytes.size());
  }

  ScratchDir dir;
  std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  // Set by begin() and left open there; the test closes it before it commits or abandons the
  // replacement.
  host::Handle target = -1;
};

// The replacement is a newly made file, so the hidden attribute found after the commit must have
// been carried over from the old target.
TEST_F(Win32Replacement, ACommittedReplacementTakesTheTargetsPlaceAndItsAttributes) {
  ::SetFileAttributesW((dir / "TARGET.TXT").c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  const host::Handle replacement = begin();
  write(replacement, "new bytes\r\n");
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");  // until the commit
  EXPECT_FALSE(windows->close(target));
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_NE(::GetFileAttributesW((dir / "TARGET.TXT").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // The listing puts a space after a name, so this exact text shows that neither the temporary
  // file nor a copy of the old one is left.
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32Replacement, WhileItIsWrittenTheReplacementLiesBesideTheTarget) {
  const host::Handle replacement = begin();
  write(replacement, "new");
  EXPECT_NE(dir.listing().find(".KOSLAN-"), std::string::npos) << dir.listing();
  windows->close(target);
  windows->abandon_replacement(replacement);
}

TEST_F(Win32Replacement, AnAbandonedReplacementLeavesTheTargetAsItWasAndNothingBeside) {
  const host::Handle replacement = begin();
  write(replacement, "new bytes\r\n");
  windows->close(target);
  windows->abandon_replacement(replacement);
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

// The other program's share mode lacks FILE_SHARE_DELETE, so Windows refuses to rename or replace
// the target. It is opened only after begin(): held from the start, the target would be written in
// place instead. The failed commit must remove its temporary file itself, as no abandon follows
// it.
TEST_F(Win32Replacement, ACommitThatCannotReplaceTheTargetLeavesItAsItWas) {
  const host::Handle replacement = begin();
  write(replacement, "new bytes\r\n");
  windows->close(target);
  // Another program opens the target meanwhile and lets nobody rename it.
  const HeldOpen other(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_TRUE(committed);
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

// Through the channels, open begins the replacement and close(3) commits it. The temporary file is
// therefore visible between the two and gone afterwards.
TEST_F(Win32Replacement, ARewriteThroughTheChannelsReplacesTheTargetWhole) {
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open("TARGET.TXT", 3, Direction::writing);
  EXPECT_NE(dir.listing().find(".KOSLAN-"), std::string::npos) << dir.listing();
  text_file::write_line(channels, 3, "first");
  text_file::write_line(channels, 3, "second");
  channels.close(3);
  EXPECT_EQ(dir.read("TARGET.TXT"), "first\r\nsecond\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

// close_all, unlike close, drops the replacement. The 100 lines of 26 characters plus CR and LF
// come to 2,800 bytes, and none of them may reach the target. The callback turns an error reported
// while closing into a test failure.
TEST_F(Win32Replacement, ARunThatEndsBeforeTheCloseLeavesTheTargetAsItWas) {
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open("TARGET.TXT", 3, Direction::writing);
  for (int k = 0; k < 100; ++k) text_file::write_line(channels, 3, "a line long enough to fill");
  channels.close_all([](int error) { ADD_FAILURE() << "error " << error; });
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

// The files that are written in place, since replacing them would change what they are or
// who may use them.
struct InPlaceCase {
  const char* name;
  // Runs after TARGET.TXT has been written, so it can change or link that file.
  std::function<void(const ScratchDir&)> prepare;
  const char* target;
};

class Win32InPlace : public ::testing::TestWithParam<InPlaceCase> {};

// begin_replacement has three outcomes: a handle to write to, a fault, or success without a
// handle. The last one tells the caller to write through the handle it already has open, and is
// what these cases expect.
TEST_P(Win32InPlace, IsWrittenInPlace) {
  const InPlaceCase& c = GetParam();
  ScratchDir dir;
  dir.write("TARGET.TXT", "old");
  c.prepare(dir);
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  const host::Result<host::Handle> opened =
      windows->open(dir.full_path(c.target), Access::write_only);
  ASSERT_TRUE(opened.ok()) << describe(opened.fault);
  const host::Result<std::optional<host::Handle>> begun = windows->begin_replacement(opened.value);
  EXPECT_TRUE(begun.ok()) << describe(begun.fault);
  EXPECT_FALSE(begun.value.has_value());
  windows->close(opened.value);
}

const auto nothing_more = [](const ScratchDir&) {};

// Replacing a file with two hard links would give only one name the new contents: TARGET.TXT would
// be new while SECOND.TXT kept the old file.
INSTANTIATE_TEST_SUITE_P(Cases, Win32InPlace,
                         ::testing::Values(InPlaceCase{"TheNullDevice", nothing_more, "NUL"},
                                           InPlaceCase{"AFileWithASecondHardLink",
                                                       [](const ScratchDir& d) {
                                                         // A failed ASSERT returns from this lambda only; the
                                                         // failure is recorded and the test body goes on.
                                                         ASSERT_TRUE(::CreateHardLinkW(
                                                             (d / "SECOND.TXT").c_str(),
                                                             (d / "TARGET.TXT").c_str(), nullptr));
                                                       },
                                                       "TARGET.TXT"}),
                         support::RowName<&InPlaceCase::name>{});

// Another run's new or old file, in any letter case as on Linux: neither replaced nor written in
// place.
TEST(Win32TemporaryName, AFileNamedLikeAReplacementIsRefused) {
  // The last name has a single character after the prefix, so the refusal cannot depend on the
  // length or digits of what follows it.
  for (const std::wstring name : {L".KOSLAN-0123456789", L".koslan-0123456789", L".Koslan-X"}) {
    ScratchDir dir;
    dir.write(name, "old");
    const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
    // Narrowing character by character is right only because these names are plain ASCII.
    const std::string path(name.begin(), name.end());
    const host::Result<host::Handle> opened =
        windows->open(dir.full_path(path), host::Access::write_only);
    ASSERT_TRUE(opened.ok()) << describe(opened.fault);
    const host::Result<std::optional<host::Handle>> begun =
        windows->begin_replacement(opened.value);
    EXPECT_EQ(describe(begun.fault), describe(host::Fault::dos(host::DosError::access_denied)));
    EXPECT_FALSE(begun.value.has_value());
    windows->close(opened.value);
    // Opening for writing cuts nothing by itself, so a refused file still has its contents.
    EXPECT_EQ(dir.read(name), "old");
  }
}

// The holder is there before the channel opens, so no replacement can be begun. Its
// FILE_SHARE_WRITE still lets the run write the file in place, and the listing after the open
// shows no temporary file.
TEST(Win32InPlaceHeld, AFileAnotherProgramHoldsWithoutLettingItBeRenamedIsWrittenInPlace) {
  ScratchDir dir;
  dir.write("TARGET.TXT", "old");
  const HeldOpen other(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open("TARGET.TXT", 3, Direction::writing);
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
  text_file::write_line(channels, 3, "new");
  channels.close(3);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new\r\n");
}

}  // namespace

namespace {

// Environment variable that hands the parent's directory to the child process; its presence also
// tells the child that it is the child.
constexpr const wchar_t* kDyingDir = L"KOSLAN_TEST_DYING_DIR";

// Begins the replacement of TARGET.TXT in the directory the environment names, writes into
// it, and dies without a word.
void write_and_die() {
  // The exit codes 1, 2 and 3 mark a setup that failed, so they cannot be mistaken for the 9 of
  // the intended death. TerminateProcess runs no destructors, so no code of this process gets to
  // remove the temporary file.
  wchar_t directory[MAX_PATH];
  if (::GetEnvironmentVariableW(kDyingDir, directory, MAX_PATH) == 0) ::ExitProcess(1);
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  const host::Result<host::Handle> opened =
      windows->open(host::win32::utf8_name(directory) + "\\TARGET.TXT", Access::write_only);
  if (!opened.ok()) ::ExitProcess(2);
  const host::Result<std::optional<host::Handle>> begun = windows->begin_replacement(opened.value);
  if (!begun.ok() || !begun.value) ::ExitProcess(3);
  windows->write(*begun.value, std::string_view("new bytes that never land"));
  ::TerminateProcess(::GetCurrentProcess(), 9);
}

// The death test's child runs this test anew: it finds the parent's directory in the
// environment and makes none of its own.
TEST(Win32ReplacementDeathTest, AReplacementBeingWrittenWhenItsProcessDiesVanishesWithIt) {
  wchar_t inherited[MAX_PATH];
  // The call returns the length of the value, or 0 when the variable is not set.
  const bool child = ::GetEnvironmentVariableW(kDyingDir, inherited, MAX_PATH) > 0;
  std::optional<ScratchDir> dir;
  if (!child) {
    dir.emplace();
    dir->write("TARGET.TXT", "old bytes\r\n");
    ::SetEnvironmentVariableW(kDyingDir, dir->path().c_str());
  }
  // The variable has to be set before this, since the child inherits the environment when it is
  // started. The empty pattern accepts whatever the child prints; only exit code 9 counts. The
  // child never gets past this statement, so what follows runs in the parent, which clears the
  // variable lest a repeated run take itself for a child.
  EXPECT_EXIT(write_and_die(), ::testing::ExitedWithCode(9), "");
  ::SetEnvironmentVariableW(kDyingDir, nullptr);
  // Stops the test before the empty optional is dereferenced, should the variable have been set
  // from outside.
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir->listing(), "TARGET.TXT ");
}

}  // namespace
