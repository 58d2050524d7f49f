// The JSON reader: the conformance suite, Go-compatible readings of doubtful input, error texts,
// the depth limit and use from several threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "read_file.h"

namespace ovrin::json {
namespace {

using ovrin::testing::ReadFile;

// The compact text of a value, for comparisons that must also see -0 and exact doubles.
std::string Text(const Value& v) {
  auto text = Marshal(v);
  return text.ok() ? *text : "<" + text.error().message() + ">";
}

TEST(JsonReaderTest, ConformanceSuiteVerdicts) {
  // A copy of the public JSONTestSuite (MIT licence) lives in the repository, so that a fresh
  // clone tests the reader without anything beside it.
  const std::filesystem::path dir = OVRIN_SOURCE_DIR "/tests/testdata/jsontestsuite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "test data directory missing: " << dir;

  int accepted = 0, rejected = 0, either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = ReadFile(entry.path());
    SCOPED_TRACE(name);
    auto fast = Parse(text);
    auto slow = internal::ParseSlow(text);
    switch (name[0]) {
      case 'y':
        ++accepted;
        ASSERT_TRUE(fast.ok()) << fast.error().message();
        ASSERT_TRUE(slow.ok()) << slow.error().message();
        EXPECT_EQ(Text(*fast), Text(*slow)) << "the two paths read different values";
        break;
      case 'n':
        ++rejected;
        EXPECT_FALSE(fast.ok()) << "accepted: " << Text(*fast);
        EXPECT_FALSE(slow.ok()) << "slow path accepted: " << Text(*slow);
        break;
      default:
        // Either verdict will do, but both paths must reach the same one without crashing.
        ++either;
        EXPECT_EQ(fast.ok(), slow.ok());
        if (fast.ok() && slow.ok()) {
          EXPECT_EQ(Text(*fast), Text(*slow));
        }
        break;
    }
  }
  // The suite has 95 / 188 / 35 files; a much smaller count means the wrong directory.
  EXPECT_GE(accepted, 90);
  EXPECT_GE(rejected, 180);
  EXPECT_GE(either, 30);
}

TEST(JsonReaderTest, EveryNumberIsADouble) {
  auto v = Parse(R"({"i":3,"n":-7,"u":18446744073709551615,"f":2.5,"z":0})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  for (const auto& [key, value] : v->items()) {
    EXPECT_TRUE(value.is_number_float()) << key << " is " << value.type_name();
  }
  EXPECT_EQ((*v)["i"].get<double>(), 3.0);
  EXPECT_EQ((*v)["u"].get<double>(), 18446744073709551616.0);
}

TEST(JsonReaderTest, ReadsDoubtfulInputLikeGo) {
  struct Case {
    std::string input;
    std::string want;  // compact text of the value read
  };
  const Case cases[] = {
      // A repeated member name keeps the last value, wherever the others were.
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":{"x":1},"c":0,"a":[3]})", R"({"a":[3],"b":1,"c":0})"},
      // Each invalid UTF-8 byte becomes one U+FFFD.
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"\"\xE4\xB8\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // cut-off sequence
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // overlong '/'
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"[\"\xF4\x90\x80\x80\",\"\xE4\xB8\xAD\"]",
       "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xE4\xB8\xAD\"]"},
      // Surrogate escapes: pairs combine, anything unpaired becomes U+FFFD.
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {R"("\udc00\ud800x")", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"("\u0000\u00e9\/")", "\"\\u0000\xC3\xA9/\""},
      // Integers beyond 64 bits and beyond 2^53 round to the nearest double.
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"9007199254740993", "9007199254740992"},
      {"1" + std::string(99, '0'), "1e+99"},
      {"[123456789012345678901234567890,-0]", "[1.2345678901234568e+29,-0]"},
      // The sign of zero survives, also where simdjson reads an integer.
      {"-0", "-0"},
      {"[-0.0,0,-0e5]", "[-0,0,-0]"},
      {"[1e-400,-1e-400]", "[0,-0]"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9e-324", "5e-324"},
      {" \t\r\n[ 1 , { } ] \n", "[1,{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = Parse(c.input);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(Text(*v), c.want);
    auto slow = internal::ParseSlow(c.input);
    ASSERT_TRUE(slow.ok()) << slow.error().message();
    EXPECT_EQ(Text(*slow), c.want) << "slow path";
  }
}

TEST(JsonReaderTest, ErrorsNameWhatAndWhere) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "json: unexpected end of input at offset 0"},
      {"  ", "json: unexpected end of input at offset 2"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {R"({"a":1,})", "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "json: invalid character '1' looking for beginning of object key string at offset 1"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"[1] x", "json: invalid character 'x' after top-level value at offset 4"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {"\"abc", "json: unexpected end of input at offset 4"},
      {R"("\x")", "json: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12G4")", "json: invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {"\xEF\xBB\xBF{}", "json: invalid character '\\xef' looking for beginning of value at offset 0"},
      {"/* c */ 1", "json: invalid character '/' looking for beginning of value at offset 0"},
      {"NaN", "json: invalid character 'N' looking for beginning of value at offset 0"},
      {"[Infinity]", "json: invalid character 'I' looking for beginning of value at offset 1"},
      {"tru", "json: unexpected end of input at offset 3"},
      {"trUe", "json: invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"-", "json: unexpected end of input at offset 1"},
      {"-a", "json: invalid character 'a' in numeric literal at offset 1"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "json: unexpected end of input at offset 3"},
      {"[+1]", "json: invalid character '+' looking for beginning of value at offset 1"},
      {"[1e400]", "json: number out of range at offset 1"},
      {"-1e400", "json: number out of range at offset 0"},
      {"1" + std::string(400, '0'), "json: number out of range at offset 0"},
      {std::string("[]\0", 3), "json: invalid character '\\x00' after top-level value at offset 2"},
      {"[1]\f", "json: invalid character '\\x0c' after top-level value at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = Parse(c.input);
    ASSERT_FALSE(v.ok()) << "accepted: " << Text(*v);
    EXPECT_EQ(v.error().message(), c.want);
  }
}

std::string Nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s.append(open);
  s.append(inner);
  for (size_t i = 0; i < depth; ++i) s.append(close);
  return s;
}

// The limit is kMaxDepth nested containers: exactly that many are read, one more is refused
// before anything deeper is looked at. The slow path (forced here by an invalid UTF-8 byte at
// the bottom) applies the same boundary.
TEST(JsonReaderTest, DepthLimitIsExact) {
  struct Case {
    std::string_view open, inner, close;
  };
  const Case shapes[] = {
      {"[", "", "]"},
      {"{\"a\":", "1", "}"},
      {"[", "\"\xFF\"", "]"},
      {"{\"a\":", "\"\xFF\"", "}"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::string(shape.open) + std::string(shape.inner));
    const std::string deepest = Nested(kMaxDepth, shape.open, shape.inner, shape.close);
    auto v = Parse(deepest);
    ASSERT_TRUE(v.ok()) << v.error().message();
    size_t depth = 0;
    for (const Value* p = &*v; p->is_structured(); ++depth) {
      if (p->empty()) {
        ++depth;
        break;
      }
      p = p->is_array() ? &p->front() : &p->begin().value();
    }
    EXPECT_EQ(depth, kMaxDepth);
    // The writer is not recursive either: the value comes back as the text it was read from,
    // apart from the replaced byte.
    if (shape.inner.find('\xFF') == std::string_view::npos) {
      auto text = Marshal(*v);
      ASSERT_TRUE(text.ok());
      EXPECT_TRUE(*text == deepest);
    }

    auto too_deep = Parse(Nested(kMaxDepth + 1, shape.open, shape.inner, shape.close));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().message(), "json: exceeded max depth");
  }

  // Far deeper and unterminated: refused at the limit, without reading on.
  auto v = Parse(std::string(1'000'000, '['));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "json: exceeded max depth");
}

// Neither reader path, the writer, nor destroying the value recurses: the deepest document
// allowed goes through all of them on a thread with a small stack.
TEST(JsonReaderTest, DeepestDocumentNeedsNoStack) {
  struct Job {
    std::string fast_text = Nested(kMaxDepth, "[", "", "]");
    std::string slow_text = Nested(kMaxDepth, "{\"a\":", "\"\xFF\"", "}");
    bool ok = false;
  } job;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    auto fast = Parse(j->fast_text);
    auto slow = Parse(j->slow_text);
    if (fast.ok() && slow.ok()) {
      auto text = Marshal(*fast);
      auto other = Marshal(*slow);
      j->ok = text.ok() && *text == j->fast_text && other.ok();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}

TEST(JsonReaderTest, ChineseTextRoundTripsUnchanged) {
  // Members already in ascending byte order, so the writer gives back the same bytes.
  const std::string text =
      R"({"名称":"短剧《星河》第1集","描述":"开端：\"他说\"\n第二行","角色":[{"姓名":"李明","年龄":28},{"姓名":"王芳","年龄":26.5}]})";
  auto v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["角色"][0]["姓名"].get<std::string>(), "李明");
  EXPECT_EQ((*v)["描述"].get<std::string>(), "开端：\"他说\"\n第二行");
  EXPECT_EQ(Text(*v), text);
}

// Each thread keeps its own parser; a thread that has read a large document must still read
// small ones correctly afterwards.
TEST(JsonReaderTest, ThreadsParseIndependently) {
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto large = Parse(big);
        if (!large.ok() || large->size() != 20000) ++failures[t];
        const std::string small = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
        auto v = Parse(small);
        if (!v.ok() || Text(*v) != R"({"i":)" + std::to_string(i) + R"(,"t":)" + std::to_string(t) + "}") {
          ++failures[t];
        }
        if (Parse("[1,]").ok()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ovrin::json
