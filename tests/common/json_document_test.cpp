// Documents against the Value path they stand in for: for every text, the document writes the
// bytes that Parse's Value writes (compact, indented, and indented inside a string literal), and
// refuses what Parse refuses with the same words. Beside them, the measuring writer and the
// escaping of IndentedText.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "read_file.h"

namespace ovrin::json {
namespace {

using ovrin::testing::ReadFile;

// The text with the zeroed room behind it that ParsePadded asks for.
Result<Document> ParseDocument(const std::string& text) {
  std::string padded = text;
  padded.append(kDocumentPadding, '\0');
  // The document keeps no reference to the text: the buffer may go once it is parsed.
  return Document::ParsePadded(std::string_view(padded).substr(0, text.size()));
}

// An Encoder over a generic value, for the Value side of IndentedText.
class ValueEncoder final : public Encoder {
 public:
  explicit ValueEncoder(const Value& v) : v_(v) {}
  void Encode(Writer& w) const override { w.Value(v_); }

 private:
  const Value& v_;
};

struct Written {
  std::string compact, indented, quoted;
  size_t counted_compact = 0, counted_indented = 0, counted_quoted = 0;
};

// compact_only: the indented forms of a document nested thousands deep run to hundreds of
// megabytes, more than a test should build.
Written WriteAll(const Encoder& e, bool compact_only) {
  Written out;
  {
    Writer w(&out.compact);
    e.Encode(w);
    Writer m(nullptr);
    e.Encode(m);
    out.counted_compact = m.size();
  }
  if (compact_only) return out;
  {
    Writer w(&out.indented, /*indent=*/true);
    e.Encode(w);
    Writer m(nullptr, /*indent=*/true);
    e.Encode(m);
    out.counted_indented = m.size();
  }
  {
    Writer w(&out.quoted);
    w.IndentedText(e);
    Writer m(nullptr);
    m.IndentedText(e);
    out.counted_quoted = m.size();
  }
  return out;
}

// Holds a document of `text` to the Value of the same text: same verdict and error, and the same
// bytes in every form. The measuring writer counts exactly what is written.
void ExpectSameAsValue(const std::string& text, bool compact_only = false) {
  auto value = Parse(text);
  auto doc = ParseDocument(text);
  ASSERT_EQ(doc.ok(), value.ok()) << (doc.ok() ? "document accepted" : doc.error().message());
  if (!value.ok()) {
    EXPECT_EQ(doc.error().message(), value.error().message());
    return;
  }
  const Written want = WriteAll(ValueEncoder(*value), compact_only);
  const Written got = WriteAll(*doc, compact_only);
  EXPECT_EQ(got.compact, want.compact);
  EXPECT_EQ(got.counted_compact, got.compact.size());
  if (compact_only) return;
  // Comparing trees recurses: not for the deepest documents.
  EXPECT_TRUE(*doc == *value);
  EXPECT_EQ(got.indented, want.indented);
  EXPECT_EQ(got.quoted, want.quoted);
  std::string quoted_by_hand;
  AppendQuoted(quoted_by_hand, *MarshalIndent(*value));
  EXPECT_EQ(got.quoted, quoted_by_hand);
  EXPECT_EQ(got.counted_indented, got.indented.size());
  EXPECT_EQ(got.counted_quoted, got.quoted.size());
  EXPECT_EQ(want.counted_quoted, want.quoted.size());
}

TEST(DocumentTest, WritesWhatTheValueOfTheSameTextWrites) {
  const std::vector<std::string> texts = {
      "null", "true", "0", "-0", "[-0.0]", "1.5e300", "1e400", "123456789012345678901234567890",
      "18446744073709551615", "-9223372036854775808", "9007199254740993", "1e-7", "1e21",
      "0.000001", R"("text")", "{}", "[]", "[[],{}]",
      // Members out of order, repeated names (the last one stays, in its sorted place).
      R"({"b":1,"a":2,"b":3,"":4,"A":5})",
      R"({"z":{"y":[1,{"x":null,"w":true}]},"é":"é","e":"中文"})",
      // Names sharing their first bytes, a name three times; and an object too large to be put
      // in order in place.
      R"({"ab":1,"aa":2,"a":3,"ab":4,"é":5,"ab":6,"":7,"é":8})",
      R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,)"
      R"("d":14,"c":15,"b":16,"a":17,"b":18,"qq":19})",
      // Escapes both ways, the separators, and what the output text escapes again.
      R"({"s":"<a href=\"x\">&amp;</a>\\ \/ \b\f\n\r\t \u0001 \u2028\u2029 \ud83d\ude00"})",
      "{\"raw\":\"line\u2028sep tab\\t \\\"q\\\" back\\\\slash\"}",
      // Texts the fast parser leaves to the slow one: invalid UTF-8, a lone surrogate.
      "{\"bad\":\"a\xff\xfe b\xe4\xb8\"}", R"({"lone":"\ud800x"})", "{\"k\xc3\":1}",
      // Refused, with the same words.
      "", "{", R"({"a":})", "[1,]", "01", "\"\\x\"", "[1] x", "nul",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ExpectSameAsValue(text);
  }
}

TEST(DocumentTest, ConformanceSuiteAgreesWithTheValue) {
  const std::filesystem::path dir = OVRIN_SOURCE_DIR "/tests/testdata/jsontestsuite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "test data directory missing: " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    ExpectSameAsValue(ReadFile(entry.path()));
  }
  EXPECT_GE(files, 300);
}

TEST(DocumentTest, DeepestDocumentWritesWithoutRecursion) {
  std::string deep;
  for (size_t i = 0; i < kMaxDepth; ++i) deep += i % 2 ? "[" : "{\"k\":";
  deep += "1";
  for (size_t i = kMaxDepth; i-- > 0;) deep += i % 2 ? "]" : "}";
  ExpectSameAsValue(deep, /*compact_only=*/true);
  ExpectSameAsValue("[" + deep + "]", /*compact_only=*/true);  // one too deep: refused alike
}

TEST(DocumentTest, MembersAndScalars) {
  auto doc = ParseDocument(R"({"success":false,"message":" m ","message":"last","n":1,"t":"x"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->is_object());
  EXPECT_FALSE(doc->is_null());
  ASSERT_TRUE(doc->member("success").has_value());
  EXPECT_TRUE(doc->member("success")->is_boolean());
  EXPECT_FALSE(doc->member("success")->bool_value());
  EXPECT_EQ(doc->member("message")->string_value(), "last");
  EXPECT_FALSE(doc->member("n")->is_string());
  EXPECT_EQ(doc->member("n")->string_value(), "");
  EXPECT_FALSE(doc->member("absent").has_value());
  EXPECT_FALSE(doc->member("t")->member("x").has_value());

  // A document over a Value answers alike, and copies share what they hold.
  const Document held(Value{{"message", "v"}, {"data", nullptr}});
  const Document copy = held;
  EXPECT_EQ(copy.member("message")->string_value(), "v");
  EXPECT_TRUE(copy.member("data")->is_null());
  EXPECT_TRUE(Document().is_null());
  EXPECT_TRUE(*doc->member("n") == Value(1.0));
}

TEST(JsonWriterTest, MeasuringWriterCountsWithoutWriting) {
  // Deep enough that the indented text would be about 200 MB: measured, never built.
  constexpr int kDepth = 9990;
  Value v = 1;
  for (int i = 0; i < kDepth; ++i) v = Value::array({std::move(v)});
  Writer measure(nullptr, /*indent=*/true);
  measure.Value(v);
  const size_t d = kDepth;
  EXPECT_EQ(measure.size(), 2 * d * d + 4 * d + 1);
  // Non-finite numbers are reported by a measuring writer as by a writing one.
  Writer bad(nullptr);
  bad.Double(std::numeric_limits<double>::infinity());
  ASSERT_FALSE(bad.status().ok());
  EXPECT_EQ(bad.status().error().message(), "json: unsupported value: +Inf");
}

TEST(JsonWriterTest, IndentedTextIsTheQuotedIndentedForm) {
  const Value v = Value{{"html", "<b>\"&\"</b>"},
                        {"list", Value::array({1, 2.5, "a\\b", Value::object(), nullptr})},
                        {"sep", "\u2028"}};
  std::string want = "{\"t\":";
  AppendQuoted(want, *MarshalIndent(v));
  want += ",\"raw\":";
  AppendQuoted(want, R"({"q":"\"x\\"})");
  want += "}";

  class RawEncoder final : public Encoder {
   public:
    void Encode(Writer& w) const override { w.RawValue(R"({"q":"\"x\\"})"); }
  };
  std::string got;
  Writer w(&got);
  w.BeginObject();
  w.Key("t");
  w.IndentedText(ValueEncoder(v));
  w.Key("raw");
  w.IndentedText(RawEncoder());
  w.EndObject();
  EXPECT_EQ(got, want);
  EXPECT_EQ(w.size(), got.size());
}

}  // namespace
}  // namespace ovrin::json
