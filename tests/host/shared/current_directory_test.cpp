// The DOS form of the current directory, and how much of a full path it takes: only whole
// names lead back to the current directory.
#include "host/shared/current_directory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "support/row_name.h"

namespace {

// Checks two functions through tables of rows: dos_form, which turns the names of a directory into
// the DOS form, and leading_names, which tells how many characters of a path the current directory
// takes up. A row becomes a test of its own, named by its name field through support::RowName. The
// second table holds its prefix in the form that the first function yields, while the path beside
// it may use either case and either slash.
struct FormRow {
  const char* name;
  std::string_view names;
  std::string_view form;
};

const FormRow kForms[] = {
    {"lower case letters go upper", "work", "WORK"},
    {"mixed case and a slash", "Work/Sub", "WORK\\SUB"},
    {"digits blanks and dots stay", "a 1.b/x-y_z", "A 1.B\\X-Y_Z"},
    {"bytes from 0x80 stay", "caf\xc3\xa9", "CAF\xc3\xa9"},
    {"nothing", "", ""},
};

class DosForm : public ::testing::TestWithParam<FormRow> {};

TEST_P(DosForm, UpperCasesTheLettersAndSeparatesWithBackslashes) {
  EXPECT_EQ(host::shared::dos_form(GetParam().names), GetParam().form);
}

INSTANTIATE_TEST_SUITE_P(Table, DosForm, ::testing::ValuesIn(kForms),
                         support::RowName<&FormRow::name>{});

struct LeadingRow {
  const char* name;
  std::string_view rest;    // a full path after its drive
  std::string_view prefix;  // the current directory in the DOS form
  // Counts the leading separator too: \WORK is 1 + 4 = 5, and \WORK\SUB is 1 + 4 + 1 + 3 = 9. The
  // separator after the last name is not counted. 0 means that the path does not lead through the
  // prefix, and an empty prefix gives 0 as well.
  std::size_t taken;
};

const LeadingRow kLeading[] = {
    {"the directory itself", "\\WORK", "WORK", 5},
    {"a name below it", "\\WORK\\T.TXT", "WORK", 5},
    {"a name below it in lower case", "\\work\\t.txt", "WORK", 5},
    {"slashes for backslashes", "/WORK/T.TXT", "WORK", 5},
    {"two names deep", "\\WORK\\SUB\\T.TXT", "WORK\\SUB", 9},
    {"a longer name that begins with it", "\\WORKX\\T.TXT", "WORK", 0},
    {"a longer name with an extension", "\\WORK.OLD\\T.TXT", "WORK", 0},
    {"a longer last name", "\\WORK\\SUBX\\T.TXT", "WORK\\SUB", 0},
    {"a sibling directory", "\\WORD\\T.TXT", "WORK", 0},
    {"a shorter name", "\\WOR", "WORK", 0},
    {"only the first of its names", "\\WORK\\T.TXT", "WORK\\SUB", 0},
    {"no leading separator", "WORK\\T.TXT", "WORK", 0},
    {"the root as current directory", "\\WORK\\T.TXT", "", 0},
    {"the drive's root", "\\", "WORK", 0},
    {"nothing after the drive", "", "WORK", 0},
};

class LeadingNames : public ::testing::TestWithParam<LeadingRow> {};

TEST_P(LeadingNames, TakeOnlyTheWholeNamesOfTheCurrentDirectory) {
  const LeadingRow& row = GetParam();
  EXPECT_EQ(host::shared::leading_names(row.rest, row.prefix), row.taken);
}

INSTANTIATE_TEST_SUITE_P(Table, LeadingNames, ::testing::ValuesIn(kLeading),
                         support::RowName<&LeadingRow::name>{});

}  // namespace
