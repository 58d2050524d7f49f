// Plugin configuration: normalisation with its defaults, the stored map form and token masking.
#include "plotra/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.h"

namespace ovrin::plotra {
namespace {

using ovrin::testing::J;

// Parses the JSON text and normalises the resulting object through the pointer form.
pluginConfig Normalize(std::string_view json_text) {
  const json::Value m = J(json_text);
  return normalizeConfig(&m.get_ref<const json::Object&>());
}

// A null pointer and an empty object must give the same five defaults.
TEST(ConfigTest, AbsentMapGivesDefaults) {
  for (const pluginConfig& c : {normalizeConfig(nullptr), Normalize("{}")}) {
    EXPECT_EQ(c.BaseURL, "http://127.0.0.1:8080");
    EXPECT_EQ(c.Token, "");
    EXPECT_EQ(c.Source, "agent");
    EXPECT_EQ(c.Operator, "ovrin");
    EXPECT_EQ(c.Timeout, 30);
  }
}

// Numbers truncate toward zero and texts are trimmed first. A result below 1, unreadable text,
// out-of-range numbers and any other kind all fall back to 30. For example, 0.9 truncates to 0 and
// so takes the default.
TEST(ConfigTest, TimeoutTable) {
  struct Case {
    std::string value;  // JSON text of the timeout member
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"45.7", 45}, {"-5", 30},      {"0", 30},        {"0.9", 30},         {"5", 5},
      {"\"2.9\"", 2}, {"\" 12 \"", 12}, {"\"abc\"", 30}, {"\"-3\"", 30},      {"\"\"", 30},
      {"true", 30}, {"null", 30},    {"[10]", 30},     {"{\"s\":10}", 30}, {"1e30", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(R"({"timeout":)" + c.value + "}").Timeout, c.want) << c.value;
  }
  // Integers the plugin stored itself (asMap) read back unchanged.
  json::Object stored{{"timeout", int64_t{90}}};
  EXPECT_EQ(normalizeConfig(&stored).Timeout, 90);
}

// Texts are trimmed, and blank or null ones take their default. Non-text values such as 7 or 8080
// are turned into text.
TEST(ConfigTest, TextsAreReadTrimmedWithDefaults) {
  const pluginConfig c = Normalize(R"({"base_url":" https://plotra.example/ ","token":"  tok  ",
                                       "source":7,"operator":"   ","extra":"dropped"})");
  EXPECT_EQ(c.BaseURL, "https://plotra.example/");  // the trailing slash stays here
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.Source, "7");
  EXPECT_EQ(c.Operator, "ovrin");

  const pluginConfig blank = Normalize(R"({"base_url":"  ","source":null,"token":null})");
  EXPECT_EQ(blank.BaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(blank.Source, "agent");
  EXPECT_EQ(blank.Token, "");

  EXPECT_EQ(Normalize(R"({"base_url":8080})").BaseURL, "8080");
}

// Only the five known keys are kept, and "12" is stored as the integer 12, so normalising the
// stored map again returns the same map.
TEST(ConfigTest, AsMapHasExactlyFiveKeys) {
  pluginConfig c = Normalize(R"({"token":"t","timeout":"12","other":1})");
  const json::Object m = c.asMap();
  EXPECT_EQ(*json::Marshal(json::Value(m)),
            R"({"base_url":"http://127.0.0.1:8080","operator":"ovrin","source":"agent",)"
            R"("timeout":12,"token":"t"})");
  EXPECT_TRUE(m.at("timeout").is_number_integer());
  // The stored form normalises to itself.
  const pluginConfig again = normalizeConfig(&m);
  EXPECT_EQ(again.asMap(), m);
}

// The token is trimmed first. Up to 8 bytes become one star per byte. Longer tokens keep their
// first and last 4 bytes around "...", so "123456789" gives "1234...6789".
TEST(MaskTokenTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"abc", "***"},
      {"12345678", "********"},
      {"  12345678  ", "********"},
      {"123456789", "1234...6789"},
      {"abcdefghijklmnop", "abcd...mnop"},
      {"令牌x", "*******"},  // bytes, not characters: two 3-byte characters and one ASCII
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(maskToken(token), want) << token;
}

}  // namespace
}  // namespace ovrin::plotra
