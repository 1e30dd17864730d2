/*
 * Checks how Linux errno values turn into the program's error numbers. Critical ones go through
 * fault_from_errno and then raise_if_critical, and the number raised is compared with a table;
 * plain ones are checked by the kind of their fault alone.
 */
#include "host/posix/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/failure.h"
#include "support/raised.h"

namespace {

int raised_by(const host::Fault& fault) {
  return support::error_raised_by([&] { failure::raise_if_critical(fault); });
}

struct ErrnoCase {
  int error;
  bool character_device;
  int number;  // the error number the failure gets
};

// The device flag can change the number: ENOMEDIUM gives 71 without it and 24 with it, while EIO
// gives 57 either way.
const ErrnoCase kErrnoTable[] = {
    {EROFS, false, 70},      {ENXIO, false, 68},     {ENODEV, true, 68},
    {ENOMEDIUM, false, 71},  {ENOMEDIUM, true, 24},  {EMEDIUMTYPE, false, 72},
    {EMEDIUMTYPE, true, 57}, {EIO, false, 57},       {EIO, true, 57},
    {ETIMEDOUT, true, 24},   {ETIMEDOUT, false, 57}, {ENOSPC, false, 61},
    {EDQUOT, false, 61},     {EFBIG, false, 61},
};

TEST(LinuxErrors, CriticalConditionsReadAsTheirErrorNumbers) {
  for (const ErrnoCase& row : kErrnoTable) {
    EXPECT_EQ(raised_by(host::posix::fault_from_errno(row.error, row.character_device)), row.number)
        << "errno " << row.error << (row.character_device ? " on a character device" : "");
  }
}

TEST(LinuxErrors, AFullMediumIsAShortWrite) {
  // These three also stand in the table with 61, so they must satisfy both the full-medium check
  // and the conversion to a failure.
  for (int error : {ENOSPC, EDQUOT, EFBIG}) EXPECT_TRUE(host::posix::is_full_medium(error));
  for (int error : {EIO, EROFS, EACCES}) EXPECT_FALSE(host::posix::is_full_medium(error));
}

TEST(LinuxErrors, PlainErrorsAreLeftToTheOperationsOwnTable) {
  for (int error : {ENOENT, ENOTDIR, EACCES, EMFILE}) {
    EXPECT_EQ(host::posix::fault_from_errno(error).kind, host::Fault::Kind::error) << error;
  }
}

}  // namespace
