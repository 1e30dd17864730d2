// Whose choice an opening follows: the steerers of the files read before it from other paths
// are carried to it, the steerers of the very file being opened again are not (what a file
// holds names nothing about itself), and an opening goes on only where nobody was refused.
#include "runtime/authority.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/row_name.h"

namespace {

const host::Steerer kBob{.through = "C:\\WORK", .who = "user bob", .users = {1001}};
const host::Steerer kDevs{.through = "C:\\TEAM", .who = "group devs", .users = {1002, 1003}};
const host::Steerer kAnyone{.through = "C:\\PUB", .who = "every user", .everyone = true};

constexpr const char* kSettings = "C:\\WORK\\KOSLAN.CFG";
constexpr const char* kTarget = "C:\\TEAM\\APP.CFG";

struct CarryRow {
  const char* name;
  authority::ReadSteering read;
  const char* opened;
  std::vector<std::string> carried;  // the `who` of each steerer carried, in order
};

void PrintTo(const CarryRow& row, std::ostream* out) {
  *out << row.name;
}

class CarriedSteerers : public ::testing::TestWithParam<CarryRow> {};

TEST_P(CarriedSteerers, AreThoseOfTheFilesReadFromOtherPaths) {
  const CarryRow& row = GetParam();
  std::vector<std::string> carried;
  for (const host::Steerer& steerer : authority::steerers_of(row.opened, row.read)) {
    carried.push_back(steerer.who);
  }
  EXPECT_EQ(carried, row.carried);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CarriedSteerers,
    ::testing::Values(CarryRow{"nothing read", {}, kTarget, {}},
                      CarryRow{"the settings file of nobody else", {{kSettings, {}}}, kTarget, {}},
                      CarryRow{"the settings file bob could change",
                               {{kSettings, {.steerers = {kBob}}}},
                               kTarget,
                               {"user bob"}},
                      CarryRow{
                          "the settings file, then the target read",
                          {{kSettings, {.steerers = {kBob}}}, {kTarget, {.steerers = {kDevs}}}},
                          kTarget,
                          {"user bob"}},
                      CarryRow{"two files read before, in their order",
                               {{kSettings, {.steerers = {kBob, kAnyone}}},
                                {"C:\\OTHER.TXT", {.steerers = {kDevs}}}},
                               kTarget,
                               {"user bob", "every user", "group devs"}},
                      CarryRow{"a device opened after the settings file",
                               {{kSettings, {.steerers = {kAnyone}}}},
                               "",
                               {"every user"}}),
    support::RowName<&CarryRow::name>{});

TEST(MayOpen, OnlyWhereNobodyWhoSteersWasRefusedAnything) {
  EXPECT_TRUE(authority::may_open({}));
  EXPECT_TRUE(authority::may_open({.steerers = {kBob, kDevs}}));
  EXPECT_FALSE(authority::may_open(
      {.steerers = {kBob},
       .refusal = "C:\\WORK may be changed by user bob, who may not write it"}));
}

}  // namespace
