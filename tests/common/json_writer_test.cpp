// The JSON writer: Go-identical escapes and number forms, indentation, streaming use, and the
// error on non-finite numbers.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "common/json.h"

namespace ovrin::json {
namespace {

// Wraps AppendQuoted on an empty string, so the result is the quoted form alone; the check after
// the loop below shows that AppendQuoted appends to what is already there.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesLikeGo) {
  struct Case {
    std::string input;
    std::string want;  // without the surrounding quotes
  };
  // "\xe2\x80" is the start of U+2028 cut short, so each byte is replaced on its own rather than
  // escaped as a separator; valid neighbours such as U+2027 pass through raw.
  const Case cases[] = {
      {"plain text 123", "plain text 123"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1f\x0b", "\\u0001\\u001f\\u000b"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"/'\x7f", "/'\x7f"},  // slash, apostrophe and DEL stay raw
      {"中文，标点！😀é", "中文，标点！😀é"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u2027\u202a", "\u2027\u202a"},  // the neighbours of the separators stay raw
      {"\xff", "\\ufffd"},
      {"a\xc3", "a\\ufffd"},                                // cut off at the end
      {"\xe2\x80", "\\ufffd\\ufffd"},                       // cut-off separator
      {"\xe4\xb8x", "\\ufffd\\ufffdx"},                     // cut off before ASCII
      {"\xc0\xaf", "\\ufffd\\ufffd"},                       // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},            // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\x80中\xbf", "\\ufffd中\\ufffd"},                   // stray continuation bytes
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                     // a real U+FFFD stays raw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The expected text is stored without its quotes, so they are added here before comparing.
    EXPECT_EQ(Quoted(c.input), "\"" + c.want + "\"");
  }
  // Appends; never replaces what is there.
  std::string out = "x=";
  AppendQuoted(out, "<");
  EXPECT_EQ(out, "x=\"\\u003c\"");
}

// Plain decimal is used for magnitudes from 1e-6 up to below 1e21, and exponent form outside that
// range, with no zero padding in the exponent ("1e-7", not "1e-07"). The literal
// 9007199254740993.0 already rounds to 2^53 before it is formatted.
TEST(JsonWriterTest, NumberFormsLikeGo) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {12345.0, "12345"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.23e-7, "1.23e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.v), c.want);
    // Marshal of a bare number must give exactly the text FormatNumber gives.
    auto text = Marshal(Value(c.v));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
}

// Integer values are written as integers, so uint64 max comes out as 18446744073709551615 and not
// as the rounded double 18446744073709552000.
TEST(JsonWriterTest, IntegersArePlainDecimal) {
  const Value v = {
      {"max", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"neg", -1},
      {"umax", std::numeric_limits<uint64_t>::max()},
      {"zero", 0},
  };
  auto text = Marshal(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,)"
            R"("umax":18446744073709551615,"zero":0})");
}

// Every finite double written reads back bit for bit, through our reader.
TEST(JsonWriterTest, NumbersReadBackExactly) {
  // The fixed seed makes any failing value reproducible.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Raw bit patterns reach every exponent and subnormals; NaN and the infinities are skipped
    // because the writer refuses them.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    // For every fourth value, rng()>>11 keeps 53 bits and is scaled by 2^0 down to 2^-79, which
    // gives fractions with few significant digits.
    if (i % 4 == 0) v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
    const std::string text = FormatNumber(v);
    auto back = Parse(text);
    ASSERT_TRUE(back.ok()) << text;
    // Comparing bit patterns also tells -0 from 0, which == would not.
    ASSERT_EQ(std::bit_cast<uint64_t>(back->get<double>()), std::bit_cast<uint64_t>(v)) << text;

    // The general form must also read back exactly, and from_chars must consume the whole string,
    // so trailing text would fail.
    const std::string general = FormatGeneral(v);
    double g = 0;
    auto [ptr, ec] = std::from_chars(general.data(), general.data() + general.size(), g);
    ASSERT_TRUE(ec == std::errc() && ptr == general.data() + general.size()) << general;
    ASSERT_EQ(std::bit_cast<uint64_t>(g), std::bit_cast<uint64_t>(v)) << general;
  }
}

// As the cases show, exponent form starts below 0.0001 (0.00001 gives "1e-05") and at 1e6 and
// above (999999 stays plain), with at least two exponent digits. Non-finite values are spelled
// NaN, +Inf and -Inf here instead of being errors.
TEST(JsonWriterTest, GeneralFormLikeGoPercentV) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {5, "5"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatGeneral(c.v), c.want);
  }
}

// Each level indents by two spaces and each key is followed by ": ". Members come out in key order
// ("b","a" becomes "a","b"), empty containers stay on one line as [] or {}, and scalars are
// written unchanged.
TEST(JsonWriterTest, IndentedFormLikeGoMarshalIndent) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[]})", "{\n  \"a\": [],\n  \"b\": 1\n}"},
      {R"({"a":[1,{"x":null,"y":"<"}],"b":{}})",
       "{\n  \"a\": [\n    1,\n    {\n      \"x\": null,\n      \"y\": \"\\u003c\"\n    }\n  ],\n"
       "  \"b\": {}\n}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[]]", "[\n  []\n]"},
      {"\"x\"", "\"x\""},
      {"1.5", "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = Parse(c.input);
    ASSERT_TRUE(v.ok()) << v.error().message();
    auto text = MarshalIndent(*v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
}

// Records write themselves member by member, in their own order, mixing in generic values.
TEST(JsonWriterTest, WriterStreamsMembersInCallOrder) {
  // The generic object's members come out sorted (a before z), while the record's own keys keep
  // their call order: id, list, obj, v, d.
  auto generic = Parse(R"({"z":1,"a":"<"})");
  ASSERT_TRUE(generic.ok());
  auto write = [&](Writer& w) {
    w.BeginObject();
    w.Key("id");
    w.String("abc");
    w.Key("list");
    w.BeginArray();
    w.Int(-1);
    w.BeginArray();
    w.EndArray();
    w.BeginArray();
    w.Bool(true);
    w.Null();
    w.Uint(7);
    w.EndArray();
    w.EndArray();
    w.Key("obj");
    w.BeginObject();
    w.EndObject();
    w.Key("v");
    w.Value(*generic);
    w.Key("d");
    w.Double(0.5);
    w.EndObject();
  };

  // The prefix shows that the Writer appends to the string it is given.
  std::string compact = "prefix:";
  Writer c(&compact);
  write(c);
  EXPECT_TRUE(c.status().ok());
  EXPECT_EQ(compact,
            R"(prefix:{"id":"abc","list":[-1,[],[true,null,7]],"obj":{},"v":{"a":"\u003c","z":1},"d":0.5})");

  std::string indented;
  // The same calls with indent on give the MarshalIndent layout, and the generic value is nested
  // at the current depth.
  Writer i(&indented, /*indent=*/true);
  write(i);
  EXPECT_TRUE(i.status().ok());
  EXPECT_EQ(indented,
            "{\n"
            "  \"id\": \"abc\",\n"
            "  \"list\": [\n"
            "    -1,\n"
            "    [],\n"
            "    [\n"
            "      true,\n"
            "      null,\n"
            "      7\n"
            "    ]\n"
            "  ],\n"
            "  \"obj\": {},\n"
            "  \"v\": {\n"
            "    \"a\": \"\\u003c\",\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"d\": 0.5\n"
            "}");
}

// A value around an indented copy of itself: the writer nested in IndentedText writes into the
// same pieces as the one around it.
class Twice final : public Encoder {
 public:
  // Only a reference is kept, so the Value must outlive this encoder.
  explicit Twice(const Value& v) : v_(v) {}
  void Encode(Writer& w) const override {
    w.BeginObject();
    w.Key("data");
    w.Value(v_);
    w.Key("output");
    // Doc() returns an Inner by value that holds the same reference; the temporary lives until
    // IndentedText returns.
    w.IndentedText(Doc());
    w.EndObject();
  }

 private:
  class Inner final : public Encoder {
   public:
    explicit Inner(const Value& v) : v_(v) {}
    void Encode(Writer& w) const override { w.Value(v_); }

   private:
    // This is a reference, like the outer one, and must not outlive the Value.
    const Value& v_;
  };
  Inner Doc() const { return Inner(v_); }
  const Value& v_;
};

TEST(JsonWriterTest, PiecesHoldTheSameTextAndStopAtTheLimit) {
  auto v = Parse(R"({"b":[1,2.5,"x\"<y",{"c":null,"d":[true,false]}],"a":"长文本\u2028",)"
                 R"("e":{"f":{"g":{"h":[[],{}]}}}})");
  ASSERT_TRUE(v.ok());
  const Twice encoder(*v);
  std::string whole = "HEAD";
  Writer plain(&whole);
  encoder.Encode(plain);
  ASSERT_TRUE(plain.status().ok());
  // Counts only the encoder's output, without the 4-byte "HEAD" prefix.
  const size_t size = whole.size() - 4;

  // Piece sizes run from one byte up to 1 MiB. The largest exceeds the whole text, so the case
  // where nothing is moved into done is covered.
  for (size_t piece_bytes : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    // The limit counts the prefix too. size+4 is the smallest limit that fits, size+3 falls one
    // byte short, and 40 falls far short.
    for (size_t limit : {size + 4, size + 3, size_t{40}}) {
      Writer::Pieces pieces{piece_bytes, limit};
      std::string last = "HEAD";
      Writer w(&last, &pieces);
      encoder.Encode(w);
      ASSERT_TRUE(w.status().ok());
      std::string joined;
      // The first finished piece carries the HEAD that was already in last, so joining done and
      // then appending last must rebuild whole exactly.
      for (const auto& piece : pieces.done) joined += piece;
      const bool fits = limit >= size + 4;
      if (fits) {
        EXPECT_FALSE(pieces.over) << piece_bytes << " " << limit;
        EXPECT_EQ(joined + last, whole) << piece_bytes << " " << limit;
        // w.size() reports only what this writer added, not the prefix.
        EXPECT_EQ(w.size(), size) << piece_bytes << " " << limit;
        continue;
      }
      // Past the limit either the writer noticed (at a piece's end) and kept nothing, or the
      // last piece ends beyond it and the caller sees that from the sizes.
      if (pieces.over) {
        // Once over is set, the finished pieces are dropped and last keeps at most one small
        // piece's worth.
        EXPECT_TRUE(pieces.done.empty()) << piece_bytes << " " << limit;
        EXPECT_LE(last.size(), 64u) << piece_bytes << " " << limit;
      } else {
        EXPECT_GT(pieces.done_bytes + last.size(), limit) << piece_bytes << " " << limit;
      }
    }
  }
}

// NaN and both infinities fail in compact and indented form alike, and the message spells the
// value as FormatGeneral does.
TEST(JsonWriterTest, NonFiniteNumbersAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value{{"a", Value::array({1, inf})}}, "json: unsupported value: +Inf"},
      {Value::array({-inf}), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto compact = Marshal(c.v);
    ASSERT_FALSE(compact.ok());
    EXPECT_EQ(compact.error().message(), c.want);
    auto indented = MarshalIndent(c.v);
    ASSERT_FALSE(indented.ok());
    EXPECT_EQ(indented.error().message(), c.want);
  }

  // The first failure is the one kept.
  std::string out;
  // After the first error the Writer keeps that status: the later NaN and EndArray do not replace
  // the +Inf message.
  Writer w(&out);
  w.BeginArray();
  w.Double(1);
  EXPECT_TRUE(w.status().ok());
  w.Double(inf);
  w.Double(std::nan(""));
  w.EndArray();
  ASSERT_FALSE(w.status().ok());
  EXPECT_EQ(w.status().error().message(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace ovrin::json
