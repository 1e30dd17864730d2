// The message table: every error number a run can raise and the exact text its report shows.
#include "runtime/messages.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/row_name.h"

namespace {

struct MessageRow {
  const char* name;
  int constant;  // the name the code raises the error by
  int number;    // the number the report shows
  std::string_view text;
};

const MessageRow kMessages[] = {
    {"out of memory", messages::kOutOfMemory, 7, "Out of memory"},
    {"out of string space", messages::kOutOfStringSpace, 14, "Out of string space"},
    {"device timeout", messages::kDeviceTimeout, 24, "Device timeout"},
    {"device fault", messages::kDeviceFault, 25, "Device fault"},
    {"out of paper", messages::kOutOfPaper, 27, "Out of paper"},
    {"bad file name or number", messages::kBadFileNameOrNumber, 52, "Bad file name or number"},
    {"file not found", messages::kFileNotFound, 53, "File not found"},
    {"bad file mode", messages::kBadFileMode, 54, "Bad file mode"},
    {"file already open", messages::kFileAlreadyOpen, 55, "File already open"},
    {"device I/O error", messages::kDeviceIoError, 57, "Device I/O error"},
    {"disk full", messages::kDiskFull, 61, "Disk full"},
    {"input past end of file", messages::kInputPastEnd, 62, "Input past end of file"},
    {"bad file name", messages::kBadFileName, 64, "Bad file name"},
    {"too many files", messages::kTooManyFiles, 67, "Too many files"},
    {"device unavailable", messages::kDeviceUnavailable, 68, "Device unavailable"},
    {"communication-buffer overflow", messages::kCommBufferOverflow, 69,
     "Communication-buffer overflow"},
    {"permission denied", messages::kPermissionDenied, 70, "Permission denied"},
    {"disk not ready", messages::kDiskNotReady, 71, "Disk not ready"},
    {"disk-media error", messages::kDiskMediaError, 72, "Disk-media error"},
    {"path/file access error", messages::kPathFileAccessError, 75, "Path/File access error"},
    {"path not found", messages::kPathNotFound, 76, "Path not found"},
};

class MessageOfAnError : public ::testing::TestWithParam<MessageRow> {};

TEST_P(MessageOfAnError, IsTheFixedTextOfItsNumber) {
  const MessageRow& row = GetParam();
  EXPECT_EQ(row.constant, row.number);
  EXPECT_EQ(messages::text(row.number), row.text);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageOfAnError, ::testing::ValuesIn(kMessages),
                         support::RowName<&MessageRow::name>{});

TEST(MessageOfAnError, IsEmptyForEveryNumberOutsideTheTable) {
  for (int number = -1; number <= 256; ++number) {
    bool in_table = false;
    for (const MessageRow& row : kMessages) in_table = in_table || row.number == number;
    if (in_table) continue;
    EXPECT_EQ(messages::text(number), "") << number;
  }
}

}  // namespace
