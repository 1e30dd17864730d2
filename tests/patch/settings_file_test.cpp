#include "patch/settings_file.h"

#include <gtest/gtest.h>

#include "runtime/failure.h"
#include "support/row_name.h"
#include "support/sim_host.h"
#include "support/tokens.h"

namespace {

using support::bytes_of_tokens;

constexpr const char* kPath = "C:\\WORK\\KOSLAN.CFG";
constexpr const char* kError62 = "error 62";
// Tells an item that was never asked for from one that was read and is empty.
constexpr const char* kNotRead = "not read";

// Reads two items the way the patch run does; an item that fails shows as "error N".
std::pair<std::string, std::string> read_two_items(const std::string& bytes) {
  sim::SimHost host;
  host.add_file(kPath, bytes);
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels{host, store, explanation};
  channels.open("KOSLAN.CFG", 2, runtime::Direction::reading);
  std::pair<std::string, std::string> items{kNotRead, kNotRead};
  try {
    items.first = settings_file::read_item(channels, 2, store);
    items.second = settings_file::read_item(channels, 2, store);
  } catch (const failure::Raised& raised) {
    (items.first == kNotRead ? items.first : items.second) =
        "error " + std::to_string(raised.error);
  }
  return items;
}

struct ItemCase {
  const char* file;
  const char* item1;
  const char* item2;
};

class SettingsItems : public testing::TestWithParam<ItemCase> {};

TEST_P(SettingsItems, ReadsBothItemsAsTheFormatSays) {
  const ItemCase& c = GetParam();
  // The word "empty" stands for an item without bytes. The error and "not read" marks are no
  // tokens and pass unchanged.
  auto expect = [](const char* tokens) {
    const std::string text = tokens;
    if (text == "empty") return std::string();
    if (text == kError62 || text == kNotRead) return text;
    return bytes_of_tokens(text);
  };
  const auto [item1, item2] = read_two_items(bytes_of_tokens(c.file));
  EXPECT_EQ(item1, expect(c.item1)) << "file: " << c.file;
  EXPECT_EQ(item2, expect(c.item2)) << "file: " << c.file;
}

// Some rows surprise. A closing quote ends its item without a comma, so what follows it starts
// item 2. After a leading TAB, a quote is dropped and opens nothing: TAB DQ a,b DQ splits at the
// comma into "a" and "b DQ". Outside quotes an LF is dropped, and so is a CR right after it, hence
// "abcdef" from abc LF CR def. Blanks before a line end make an empty item, but blanks before the
// end of the file are error 62.
INSTANTIATE_TEST_SUITE_P(
    EveryRowOfTheFormat, SettingsItems,
    testing::Values(
        ItemCase{"abc,def CR LF", "abc", "def"}, ItemCase{"abc CR LF def CR LF", "abc", "def"},
        ItemCase{"abc, SP extra CR LF def CR LF", "abc", "extra"},
        ItemCase{"SP SP abc SP SP CR LF SP SP def SP SP CR LF", "abc", "def"},
        ItemCase{"DQ a,b DQ SP , SP c CR LF", "a,b", "c"},
        ItemCase{"DQ abc DQ def,ghi CR LF", "abc", "def"},
        ItemCase{"DQ SP SP abc SP SP DQ CR LF DQ x DQ CR LF", "SP SP abc SP SP", "x"},
        ItemCase{"DQ DQ CR LF x CR LF", "empty", "x"},
        ItemCase{"DQ abc CR LF def DQ CR LF x CR LF", "abc CR LF def", "x"},
        ItemCase{"DQ abc", "abc", kError62}, ItemCase{"CR LF abc CR LF", "empty", "abc"},
        ItemCase{"SP SP SP CR LF abc CR LF", "empty", "abc"},
        ItemCase{"abc, CR LF def CR LF", "abc", "empty"}, ItemCase{",abc CR LF", "empty", "abc"},
        ItemCase{"abc CR LF CR LF", "abc", "empty"},
        ItemCase{"abc CR CR def CR LF", "abc", "empty"}, ItemCase{"abc CR def CR", "abc", "def"},
        ItemCase{"abc LF def LF", "abcdef", kError62},
        ItemCase{"abc LF CR def CR LF x CR LF", "abcdef", "x"},
        ItemCase{"abc CR LF LF def CR LF", "abc", "def"},
        ItemCase{"DQ r DQ LF DQ p,q DQ LF", "r", "p"},
        ItemCase{"a DQ b DQ c CR LF x CR LF", "a DQ b DQ c", "x"},
        ItemCase{"TAB abc TAB CR LF x CR LF", "abc TAB", "x"},
        ItemCase{"TAB DQ a,b DQ CR LF x CR LF", "a", "b DQ"},
        ItemCase{"a NUL b CR LF c NUL CR LF", "ab", "c"},
        ItemCase{"abc,def CR LF ^Z", "abc", "def"}, ItemCase{"abc ^Z def CR LF", "abc", kError62},
        ItemCase{"abc CR LF", "abc", kError62}, ItemCase{"abc", "abc", kError62},
        ItemCase{"", kError62, kNotRead}, ItemCase{"SP SP SP", kError62, kNotRead}),
    support::RowName<&ItemCase::file>{});

TEST(SettingsItemsLong, ItemsOfThousandsOfBytesAreReturnedWhole) {
  const std::string long_text(5000, 'x');
  const std::string quoted(300, 'q');
  // Both items run across the ends of 512-byte read blocks: item 1 through nine of them, item 2
  // over the one at byte 5,120.
  const auto [item1, item2] = read_two_items(long_text + "\r\n\"" + quoted + "\"\r\n");
  EXPECT_EQ(item1, long_text);
  EXPECT_EQ(item2, quoted);
}

TEST(SettingsItemsLong, AnItemTooLongForTheStoreIsOutOfStringSpace) {
  // The NUL bytes an item drops count while it is read, inside quotes too.
  const std::string nuls(40000, '\0');
  // If dropped NUL bytes did not count, the second and third inputs would give an empty item 1
  // instead of error 14.
  for (const std::string& first : {std::string(40000, 'x'), nuls, "\"" + nuls + "\""}) {
    SCOPED_TRACE(first.substr(0, 2));
    const auto [item1, item2] = read_two_items(first + "\r\nT\r\n");
    EXPECT_EQ(item1, "error 14");
    EXPECT_EQ(item2, kNotRead);
  }
}

}  // namespace
