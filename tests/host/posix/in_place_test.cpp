// The staged writer in place on real files: the file stays the old one until the commit, which
// makes it exactly the staged bytes on the same inode; a failure at the commit puts the old
// bytes back; a full disk stores nothing of the request that finds no room and gives back what
// was reserved; a commit waits while the file is being read, and a request to end the run ends
// that wait.
#include "host/posix/in_place.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "host/posix/locks.h"
#include "host/posix/signals.h"
#include "support/needs.h"
#include "support/row_name.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace {

using host::Handle;
using host::posix::InPlaceWriters;

std::string lines_of(int count, std::size_t width) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += std::to_string(k) + std::string(width, '=') + "\r\n";
  return text;
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// A file t.txt with old bytes, open for writing as a run opens its target.
class InPlaceFile : public ::testing::Test {
 protected:
  void open_target(const std::string& directory, const std::string& old) {
    path_ = directory + "/t.txt";
    support::write_file(path_, old);
    target_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(target_, 0);
  }
  void TearDown() override {
    if (target_ >= 0) ::close(target_);
  }
  Handle begin() {
    host::Result<std::optional<Handle>> begun = writers_.begin(target_);
    EXPECT_TRUE(begun.ok());
    EXPECT_TRUE(begun.value.has_value());
    return begun.value.value_or(-1);
  }
  // Hands the bytes over in requests of 512 as a channel does; returns the bytes stored.
  std::size_t stage(Handle h, const std::string& bytes) {
    std::size_t stored = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 512) {
      const std::string request = bytes.substr(at, 512);
      host::Result<std::size_t> put = writers_.write(h, request);
      EXPECT_TRUE(put.ok());
      stored += put.value;
      if (put.value < request.size()) break;
    }
    return stored;
  }
  std::string now() const { return support::read_file(path_); }

  support::TempDir dir_;
  std::string path_;
  int target_ = -1;
  InPlaceWriters writers_;
};

struct Shape {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
};

class InPlaceShapes : public InPlaceFile, public ::testing::WithParamInterface<Shape> {};

TEST_P(InPlaceShapes, TheFileIsTheOldOneUntilTheCommitAndThenExactlyTheStagedBytes) {
  const Shape& shape = GetParam();
  open_target(dir_.path(), shape.old_bytes);
  const ino_t inode = inode_of(path_);
  const Handle h = begin();
  EXPECT_TRUE(writers_.owns(h));
  EXPECT_EQ(writers_.write(h, {}).value, 0u) << "the cut changes nothing";
  EXPECT_EQ(stage(h, shape.new_bytes), shape.new_bytes.size());
  EXPECT_EQ(now(), shape.old_bytes);
  ::close(target_);
  target_ = -1;
  EXPECT_FALSE(writers_.commit(h));
  EXPECT_FALSE(writers_.owns(h));
  EXPECT_EQ(now(), shape.new_bytes);
  EXPECT_EQ(inode_of(path_), inode);
}

const Shape kShapes[] = {
    {"Shorter", lines_of(60, 300), lines_of(52, 300)},
    {"Longer", lines_of(52, 100), lines_of(52, 400)},
    {"AsLong", lines_of(52, 100), lines_of(52, 100).replace(0, 1, "X")},
    {"Empty", lines_of(52, 100), ""},
    {"FromNothing", "", lines_of(52, 10)},
};

INSTANTIATE_TEST_SUITE_P(Shapes, InPlaceShapes, ::testing::ValuesIn(kShapes),
                         support::RowName<&Shape::name>{});

TEST_F(InPlaceFile, AnAbandonedRewriteLeavesTheOldFile) {
  open_target(dir_.path(), lines_of(60, 300));
  const Handle h = begin();
  stage(h, lines_of(52, 20));
  writers_.abandon(h);
  EXPECT_FALSE(writers_.owns(h));
  EXPECT_EQ(now(), lines_of(60, 300));
}

TEST_F(InPlaceFile, ADeviceIsWrittenDirectly) {
  const int device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  host::Result<std::optional<Handle>> begun = writers_.begin(device);
  ::close(device);
  EXPECT_TRUE(begun.ok());
  EXPECT_FALSE(begun.value.has_value());
}

// The file-size limit is lowered after the rewrite began, so that the write at the commit stops
// half way: the old bytes must come back. In a child, since the limit holds for the process.
TEST_F(InPlaceFile, AWriteThatFailsAtTheCommitPutsTheOldBytesBack) {
  const std::string old = lines_of(60, 100);
  open_target(dir_.path(), old);
  const pid_t child = ::fork();
  if (child == 0) {
    InPlaceWriters writers;
    const Handle h = writers.begin(target_).value.value_or(-1);
    for (std::size_t at = 0; at < 3 * old.size(); at += 512) {
      writers.write(h, std::string(512, 'N'));
    }
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{old.size() + 700, old.size() + 700};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const host::Fault fault = writers.commit(h);
    ::_exit(fault.kind == host::Fault::Kind::full ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the commit reports a full disk";
  EXPECT_EQ(now(), old);
}

TEST_F(InPlaceFile, AFullDiskStoresNothingOfTheRequestWithoutRoomAndGivesTheReservedRoomBack) {
  SKIP_IF_MISSING(support::missing_mount());
  support::Tmpfs disk("size=64k");
  ASSERT_TRUE(disk.mounted());
  const std::string old = lines_of(40, 100);  // 4,212 bytes: two blocks of 4 KB
  open_target(disk.path(), old);
  support::write_file(disk / "spare", std::string(4096, 'S'));
  {
    std::FILE* filler = std::fopen((disk / "filler").c_str(), "wb");
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'F');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  ASSERT_EQ(::unlink((disk / "spare").c_str()), 0);  // one block of room left
  struct statvfs before {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &before), 0);
  ASSERT_EQ(before.f_bfree, 1u);

  const Handle h = begin();
  // The old blocks and the spare one hold 12 KB: the request that begins there stores nothing.
  EXPECT_EQ(stage(h, std::string(5 * 4096, 'N')), 3u * 4096);
  EXPECT_EQ(now(), old);
  writers_.abandon(h);
  struct statvfs after {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  EXPECT_EQ(now(), old);
}

// --- runs on one file ---

TEST_F(InPlaceFile, ACommitWaitsWhileTheFileIsBeingRead) {
  open_target(dir_.path(), lines_of(60, 30));
  const int reader = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(host::posix::hold_for_reading(reader));
  const Handle h = begin();
  stage(h, lines_of(52, 30));
  std::future<host::Fault> committed =
      std::async(std::launch::async, [&] { return writers_.commit(h); });
  EXPECT_EQ(committed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(now(), lines_of(60, 30)) << "what is being read does not change";
  ::close(reader);
  EXPECT_FALSE(committed.get());
  EXPECT_EQ(now(), lines_of(52, 30));
}

TEST_F(InPlaceFile, ARequestToEndTheRunEndsTheWaitForTheFileAndLeavesTheOldBytes) {
  open_target(dir_.path(), lines_of(60, 30));
  const int holder = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const Handle h = begin();
  stage(h, lines_of(52, 30));
  host::posix::Signals signals;
  signals.catch_ending();
  ::raise(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  const host::Fault fault = writers_.commit(h);
  const auto waited = std::chrono::steady_clock::now() - start;
  host::posix::Signals::take_terminate();
  ::close(holder);
  EXPECT_EQ(fault.cause, host::ErrorCause::sharing_violation);
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(now(), lines_of(60, 30));
}

}  // namespace
