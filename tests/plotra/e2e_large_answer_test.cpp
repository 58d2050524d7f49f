// Large answers through the real plugin: the reply bytes are those that writing the answer's
// Value tree gives (output and data written from the tree, the reply built whole), and an answer
// whose reply would pass the frame limit fails as oversize.
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "pluginsdk/records.h"

namespace ovrin::plotra::testing {
namespace {

// `depth` levels of {"level": k, "next": ...} around a list of numbers.
std::string Nest(int depth) {
  std::string open, close;
  for (int k = 0; k < depth; ++k) {
    open += R"({"next":)";
    close = R"(,"level":)" + std::to_string(k) + "}" + close;
  }
  return open + R"([1.5e-7,-0.0,1e21,[],{}])" + close;
}

// About 2 MB with everything whose bytes could differ between a tree and the parsed text:
// Chinese text, every kind of escape, numbers in each form, members out of order and repeated,
// empty containers, and nesting up to forty deep. `spoil` adds one invalid UTF-8 byte, which
// sends the whole answer down the reader's slow path.
std::string LargeNestedAnswer(bool spoil) {
  const char* numbers[] = {"2.5",   "-17",  "1e21", "1.5e-7", "123456789012345678",
                           "0.1",   "-0.0", "3.0",  "1E5",    "18446744073709551615",
                           "1e-400"};
  std::string items;
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) items += ',';
    items += R"({"z_last":)" + std::to_string(i) + R"(,"title":"第)" + std::to_string(i) +
             R"(集 <雨夜> & \"老宅\" \\ \/ \u2028 \t 主角在雨夜回到老宅，发现了尘封的信件。)" +
             (spoil && i == 1500 ? "\xff" : "") + R"(","dur":)" + numbers[i % 11] +
             R"(,"tags":["雨夜","",{}],"empty":{},"dup":1,"dup":)" + std::to_string(2 * i) +
             R"(,"nest":)" + Nest(i % 40) + "}";
  }
  return R"({"success":true,"message":"ok","data":{"episodes":[)" + items +
         R"(],"count":3000,"a_first":null}})";
}

// The tool result as it was made before answers were written from their parsed form: the answer
// read into a Value tree; on success its data written indented for the output and again as the
// data, on a refusal the whole answer as the response.
std::string TreePathResult(const std::string& method, const std::string& body, int status) {
  const json::Value answer = *json::Parse(body);
  pluginsdk::ToolResult r;
  if (status >= 200 && status <= 299) {
    const auto& object = answer.get_ref<const json::Object&>();
    const json::Value data = object.count("data") ? object.at("data") : json::Value();
    r.Success = true;
    r.Output = *json::MarshalIndent(data);
    r.Data.emplace("method", method);
    r.Data.emplace("result", data);
  } else {
    r.Error = answer.at("message").get<std::string>();
    r.Data.emplace("status_code", status);
    r.Data.emplace("response", answer);
  }
  return pluginsdk::ToJSON(r);
}

TEST_F(PluginE2ETest, LargeAnswerRepliesWithTheBytesOfTheTreePath) {
  Load(Config());
  struct Case {
    std::string label;
    int status;
    std::string body;
  };
  const std::string refusal =
      R"({"success":false,"message":"项目不存在","detail":)" + LargeNestedAnswer(false) + "}";
  const std::vector<Case> cases = {
      {"large nested answer", 200, LargeNestedAnswer(false)},
      {"read by the slow path", 200, LargeNestedAnswer(true)},
      {"large refusal", 404, refusal},
  };
  for (const Case& c : cases) {
    SetAnswer(CannedAnswer{c.status, c.body});
    const std::string got = Run("plotra_system_overview");
    const std::string want = TreePathResult("system_overview", c.body, c.status);
    ASSERT_GT(want.size(), 1'000'000u) << c.label;
    EXPECT_TRUE(got == want)
        << c.label << ": " << got.size() << " bytes, want " << want.size()
        << "; first difference at "
        << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  }
}

// The indented output of an answer nested 9,990 deep runs to about 200 MB: the reply fails as
// oversize with the length it would have had, and the plugin goes on serving.
TEST_F(PluginE2ETest, DeepAnswerFailsAsOversize) {
  Load(Config());
  constexpr size_t kDepth = 9990;
  std::string data(kDepth, '[');
  data += '1';
  data.append(kDepth, ']');
  SetAnswer(CannedAnswer{200, R"({"success":true,"data":)" + data + "}"});

  const Envelope reply = Execute("plotra_system_overview", json::Value::object());
  // The length of the reply it would have been: the output text is 2d^2 + 4d + 1 bytes with 2d
  // line feeds, each written as two bytes inside the string; the data 2d + 1 bytes.
  const std::string head = R"({"jsonrpc":"2.0","id":")" + reply.ID +
                           R"(","kind":"RESPONSE","result":{"success":true,"output":")";
  const std::string mid = R"(","data":{"method":"system_overview","result":)";
  const std::string tail = R"(}},"flags":{},"meta":{}})";
  const size_t d = kDepth;
  const size_t length =
      head.size() + (2 * d * d + 4 * d + 1 + 2 * d) + mid.size() + (2 * d + 1) + tail.size();
  EXPECT_EQ(RawResult(reply), R"({"success":false,"error":"frame too large: )" +
                                  std::to_string(length) + " (max 16777216)\"}");

  SetAnswer(CannedAnswer{});
  EXPECT_EQ(
      Run("plotra_system_overview"),
      R"({"success":true,"output":"{\n  \"ok\": true\n}","data":{"method":"system_overview","result":{"ok":true}}})");
}

}  // namespace
}  // namespace ovrin::plotra::testing
