#pragma once
// Test names in words for tables of cases: each case is named by its row's own name, made a
// valid test name, so that `ctest -N` lists it and `ctest -R` can pick it.

#include <string>
#include <string_view>

namespace support {

// A row's name as a test name: letters and digits stay; a comma, a caret and a double quote
// become the words "comma", "ctrl" and "quote"; any other run of characters becomes one
// underscore.
//
//   "abc, SP extra CR LF" -> "abc_comma_SP_extra_CR_LF"    "x ^Z" -> "x_ctrl_Z"    "" -> "empty"
inline std::string test_name(std::string_view text) {
  std::string name;
  auto separate = [&] {
    if (!name.empty() && name.back() != '_') name += '_';
  };
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (c >= '0' && c <= '9')) {
      name += c;
      continue;
    }
    separate();
    const char* word = c == ',' ? "comma" : c == '^' ? "ctrl" : c == '"' ? "quote" : nullptr;
    if (word != nullptr) {
      name += word;
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "empty" : name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P that names each case by a field of its row:
//
//   INSTANTIATE_TEST_SUITE_P(Rows, Suite, testing::ValuesIn(kRows),
//   support::RowName<&Row::name>{});
template <auto Field>
struct RowName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return test_name(info.param.*Field);
  }
};

}  // namespace support
