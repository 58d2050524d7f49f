// Counting a text's tokens before it is read, and what reading it is estimated to cost: the counts
// by kind of token, strings with escaped quotes and backslashes, text that is not JSON, and costs
// that follow the number of values rather than the bytes.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace ovrin::json {
namespace {

struct Counts {
  size_t numbers, literals, strings, string_bytes, long_strings, arrays, objects, members, commas;
};

Counts Of(const Shape& s) {
  return {s.numbers, s.literals, s.strings, s.string_bytes, s.long_strings,
          s.arrays,  s.objects,  s.members, s.commas};
}

bool operator==(const Counts& a, const Counts& b) {
  return a.numbers == b.numbers && a.literals == b.literals && a.strings == b.strings &&
         a.string_bytes == b.string_bytes && a.long_strings == b.long_strings &&
         a.arrays == b.arrays && a.objects == b.objects && a.members == b.members &&
         a.commas == b.commas;
}

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{numbers " << c.numbers << ", literals " << c.literals << ", strings " << c.strings
            << ", string_bytes " << c.string_bytes << ", long_strings " << c.long_strings
            << ", arrays " << c.arrays << ", objects " << c.objects << ", members " << c.members
            << ", commas " << c.commas << "}";
}

TEST(ShapeTest, CountsEachKindOfToken) {
  struct Case {
    const char* name;
    std::string text;
    Counts want;
  } cases[] = {
      {"empty", "", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"numbers", "[1, -2.5e3 ,0]", {3, 0, 0, 0, 0, 1, 0, 0, 2}},
      {"literals", "[true,false,null]", {0, 3, 0, 0, 0, 1, 0, 0, 2}},
      {"object", R"({"a":1,"bc":"de"})", {1, 0, 3, 5, 0, 0, 1, 2, 1}},
      {"long string", R"(["0123456789abcdefg"])", {0, 0, 1, 17, 1, 1, 0, 0, 0}},
      {"escaped quote and backslash", R"(["a\"b","c\\",1])", {1, 0, 2, 7, 0, 1, 0, 0, 2}},
      {"structure inside a string", R"(["[{,:}]"])", {0, 0, 1, 6, 0, 1, 0, 0, 0}},
      {"nested", R"({"a":[[{}],[]]})", {0, 0, 1, 1, 0, 3, 2, 1, 1}},
      {"unterminated string", R"(["abc)", {0, 0, 1, 3, 0, 1, 0, 0, 0}},
      {"lone quote", "\"", {0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"not JSON", "<html>hi</html>", {3, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Of(ShapeOf(c.text)), c.want);
  }
}

// A text of small values costs many times its bytes, and more for the kinds of value that need
// blocks of their own; a text of one long string costs about its bytes.
TEST(ShapeTest, CostsFollowTheValuesNotTheBytes) {
  auto list = [](const std::string& item, size_t bytes) {
    std::string text = "[" + item;
    while (text.size() < bytes) text += "," + item;
    return text + "]";
  };
  constexpr size_t kBytes = 1 << 20;
  const std::string numbers = list("1", kBytes);
  const std::string strings = list(R"("a")", kBytes);
  const std::string lists = list("[0]", kBytes);
  const std::string one_string = "\"" + std::string(kBytes, 'x') + "\"";

  EXPECT_GE(DocumentCost(ShapeOf(numbers)), 10 * numbers.size());
  EXPECT_GE(ValueCost(ShapeOf(numbers)), 11 * numbers.size());
  EXPECT_GE(ValueCost(ShapeOf(strings)), 16 * strings.size());
  EXPECT_GE(ValueCost(ShapeOf(lists)), 20 * lists.size());
  EXPECT_LT(DocumentCost(ShapeOf(one_string)), 2 * one_string.size());
  EXPECT_LT(ValueCost(ShapeOf(one_string)), 2 * one_string.size());
}

}  // namespace
}  // namespace ovrin::json
