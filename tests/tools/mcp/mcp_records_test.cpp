// The MCP forms of tools and tool results: the JSON Schema made from a tool's parameters, the
// content of a tools/call answer, version negotiation and the JSON-RPC envelopes, as exact text.
#include <gtest/gtest.h>

#include "plugin-host/mcp_records.h"
#include "pluginsdk/base.h"

namespace ovrin::tools::mcp {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;
using pluginsdk::ToolResult;

struct SchemaCase {
  const char* what;
  std::vector<ToolParam> params;
  const char* schema;
};

// The cases fix the schema builder's rules. "required" appears only when some parameter is
// required, and lists names in declared order. An empty description is left out, as for "new". An
// array without Items gets "items":{}. An object without Properties gets no "properties" key. A
// Type outside JSON Schema's set ("int", "") loses its type key but keeps its description. A
// repeated or empty name is skipped, and the first "b" wins.
TEST(McpRecordsTest, InputSchemaFromDeclaredParameters) {
  const SchemaCase cases[] = {
      {"no parameters", {}, R"({"type":"object","properties":{},"additionalProperties":false})"},
      {"required text",
       {pluginsdk::StringParam("text", "The text", true)},
       R"({"type":"object","properties":{"text":{"type":"string","description":"The text"}},"required":["text"],"additionalProperties":false})"},
      {"scalars with defaults",
       {{.Name = "page", .Type = "integer", .Description = "页码", .Default = int64_t{1}},
        {.Name = "minutes", .Type = "number", .Description = "时长", .Default = 2.5},
        {.Name = "new", .Type = "boolean", .Description = "", .Default = false}},
       R"({"type":"object","properties":{"page":{"type":"integer","description":"页码","default":1},)"
       R"("minutes":{"type":"number","description":"时长","default":2.5},"new":{"type":"boolean","default":false}},"additionalProperties":false})"},
      {"array with items",
       {{.Name = "scenes", .Type = "array", .Description = "d", .Items = {{"type", "string"}}}},
       R"({"type":"object","properties":{"scenes":{"type":"array","description":"d","items":{"type":"string"}}},"additionalProperties":false})"},
      {"array without items takes any item",
       {{.Name = "list", .Type = "array", .Description = "d"}},
       R"({"type":"object","properties":{"list":{"type":"array","description":"d","items":{}}},"additionalProperties":false})"},
      {"object with and without properties",
       {{.Name = "episode",
         .Type = "object",
         .Description = "d",
         .Required = true,
         .Properties = {{"title", {{"type", "string"}}}}},
        {.Name = "extra", .Type = "object", .Description = "d"}},
       R"({"type":"object","properties":{"episode":{"type":"object","description":"d","properties":{"title":{"type":"string"}}},)"
       R"("extra":{"type":"object","description":"d"}},"required":["episode"],"additionalProperties":false})"},
      {"enum", {{.Name = "stage", .Type = "string", .Description = "d", .Enum = {"synopsis", "outline"}}},
       R"({"type":"object","properties":{"stage":{"type":"string","description":"d","enum":["synopsis","outline"]}},"additionalProperties":false})"},
      {"a type JSON Schema does not have is left out",
       {{.Name = "n", .Type = "int", .Description = "d"}, {.Name = "m", .Type = "", .Description = "d"}},
       R"({"type":"object","properties":{"n":{"description":"d"},"m":{"description":"d"}},"additionalProperties":false})"},
      {"required in declared order; a repeated or empty name is left out",
       {pluginsdk::IntegerParam("b", "first b", true), pluginsdk::StringParam("", "nameless", true),
        pluginsdk::StringParam("a", "a", true), pluginsdk::StringParam("b", "second b", false)},
       R"({"type":"object","properties":{"b":{"type":"integer","description":"first b"},"a":{"type":"string","description":"a"}},"required":["b","a"],"additionalProperties":false})"},
      {"texts keep the writer's escapes",
       {pluginsdk::StringParam("q", "a <b> & \"c\"\n", false)},
       R"({"type":"object","properties":{"q":{"type":"string","description":"a \u003cb\u003e \u0026 \"c\"\n"}},"additionalProperties":false})"},
  };
  // Each case is checked twice: the text must match exactly, and it must also parse, so broken
  // escaping is caught even if the expected string shares the mistake.
  for (const auto& c : cases) {
    // Only Parameters varies between cases; the tool name and description stay fixed.
    ToolDef def{.Name = "t", .Description = "d", .Parameters = c.params};
    EXPECT_EQ(InputSchema(def), c.schema) << c.what;
    EXPECT_TRUE(json::Parse(InputSchema(def)).ok()) << c.what;
  }
}

// Each tool is written as name, description and inputSchema, in that order. An empty tool
// description is still written as "", unlike an empty parameter description inside the schema.
TEST(McpRecordsTest, ToolsListResultNamesDescribesAndSchemasEachTool) {
  const std::vector<ToolDef> tools{
      {.Name = "a", .Description = "工具 A", .Parameters = {pluginsdk::StringParam("x", "X", true)}},
      {.Name = "b", .Description = ""}};
  EXPECT_EQ(ToolsListResult(tools),
            R"({"tools":[{"name":"a","description":"工具 A","inputSchema":{"type":"object","properties":{"x":{"type":"string","description":"X"}},"required":["x"],"additionalProperties":false}},)"
            R"({"name":"b","description":"","inputSchema":{"type":"object","properties":{},"additionalProperties":false}}]})");
  // An empty tool list still yields the "tools" key, with an empty array.
  EXPECT_EQ(ToolsListResult({}), R"({"tools":[]})");
}

// One CallToolResult case. structured says whether the session carries structuredContent (see
// HasStructuredContent below), and hint is extra text merged into a failure's detail, empty when
// none.
struct ResultCase {
  const char* what;
  ToolResult result;
  bool structured;
  const char* hint;
  const char* text;
};

// With Data, the single text block is the data re-marshalled compactly with keys sorted: "b","a"
// comes out a then b, and 404.0 prints as 404. It replaces Output even when Output is the same
// JSON pretty-printed. On failure, the first block is "status error" for a non-zero status_code
// and the bare error for 0. The second block is the data with "error" and a non-empty hint merged
// in. Without Error, Output becomes the error and no second block follows.
TEST(McpRecordsTest, CallToolResultCarriesTextDataAndIsError) {
  const ResultCase cases[] = {
      {"output only", {.Success = true, .Output = "done"}, true, "",
       R"({"content":[{"type":"text","text":"done"}],"isError":false})"},
      {"output and data: the text is the data, compact",
       {.Success = true, .Output = "{\n  \"id\": 7\n}", .Data = {{"id", 7}}}, true, "",
       R"({"content":[{"type":"text","text":"{\"id\":7}"}],"structuredContent":{"id":7},"isError":false})"},
      {"data without output", {.Success = true, .Data = {{"b", 1}, {"a", "x"}}}, true, "",
       R"({"content":[{"type":"text","text":"{\"a\":\"x\",\"b\":1}"}],"structuredContent":{"a":"x","b":1},"isError":false})"},
      {"a session before 2025-06-18 gets no structuredContent",
       {.Success = true, .Output = "o", .Data = {{"id", 7}}}, false, "",
       R"({"content":[{"type":"text","text":"{\"id\":7}"}],"isError":false})"},
      {"a refusal: the status and error first, then the detail",
       {.Success = false,
        .Data = {{"status_code", 404.0}, {"response", {{"message", "项目不存在: 999"}}}},
        .Error = "项目不存在: 999"},
       true, "",
       R"({"content":[{"type":"text","text":"404 项目不存在: 999"},{"type":"text","text":"{\"error\":\"项目不存在: 999\",\"response\":{\"message\":\"项目不存在: 999\"},\"status_code\":404}"}],)"
       R"("structuredContent":{"error":"项目不存在: 999","response":{"message":"项目不存在: 999"},"status_code":404},"isError":true})"},
      {"no answer: the hint a person reads goes to the model too",
       {.Success = false,
        .Data = {{"status_code", 0}, {"response", nullptr}},
        .Error = "network error: refused"},
       true, "is it running?",
       R"({"content":[{"type":"text","text":"network error: refused"},{"type":"text","text":"{\"error\":\"network error: refused\",\"hint\":\"is it running?\",\"response\":null,\"status_code\":0}"}],)"
       R"("structuredContent":{"error":"network error: refused","hint":"is it running?","response":null,"status_code":0},"isError":true})"},
      {"a failure before 2025-06-18: the detail as text only",
       {.Success = false, .Data = {{"status_code", 500}}, .Error = "boom"}, false, "",
       R"({"content":[{"type":"text","text":"500 boom"},{"type":"text","text":"{\"error\":\"boom\",\"status_code\":500}"}],"isError":true})"},
      {"failure without error text shows the output; nothing more to say",
       {.Success = false, .Output = "why"}, true, "",
       R"({"content":[{"type":"text","text":"why"}],"structuredContent":{"error":"why"},"isError":true})"},
      {"nothing at all", {.Success = true}, true, "",
       R"({"content":[{"type":"text","text":""}],"isError":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallToolResult(c.result, c.structured, c.hint), c.text) << c.what;
    // The message made in one step, as large answers are, is the result's message to the byte.
    for (const char* id : {"7", R"("a\"b")", "123456789012345678901234567890"}) {
      // RequestId::Of takes both the parsed value and the raw text. The ids cover a plain number,
      // a string with an escaped quote, and an integer too long for a double.
      const RequestId rid = RequestId::Of(*json::Parse(id), id);
      // CallToolResultMessage builds the whole envelope in one pass. It must equal ResultMessage
      // around the separately built result, so the two paths stay byte-identical for every case
      // and id.
      EXPECT_EQ(CallToolResultMessage(rid, c.result, c.structured, c.hint),
                ResultMessage(rid, c.text))
          << c.what << ", id " << id;
    }
  }
  // With only a message, there is one text block, no structuredContent and isError true. Passing
  // true and extra fields adds structuredContent holding "error" first, then those fields.
  EXPECT_EQ(CallErrorResult("plugin-host: plugin exited during tool.execute"),
            R"({"content":[{"type":"text","text":"plugin-host: plugin exited during tool.execute"}],"isError":true})");
  EXPECT_EQ(CallErrorResult("n: expected an integer, got 1.5", true, {{"parameter", "n"}}),
            R"({"content":[{"type":"text","text":"n: expected an integer, got 1.5"}],"structuredContent":{"error":"n: expected an integer, got 1.5","parameter":"n"},"isError":true})");
}

TEST(McpRecordsTest, ToolsCarryTitlesAndTheHintsGiven) {
  const ToolDef def{.Name = "t", .Description = "d"};
  struct Case {
    const char* what;
    pluginsdk::ToolInfo info;
    const char* version;
    const char* text;
  };
  // From 2025-06-18 on, the title is a top-level "title" between name and description, and
  // "annotations" follows inputSchema. For 2025-03-26 the title moves inside annotations, ahead of
  // the hints. Only hints that were set are written: the third case sets only DestructiveHint. An
  // empty ToolInfo yields neither title nor annotations.
  const Case cases[] = {
      {"nothing said", {}, "2025-11-25",
       R"({"name":"t","description":"d","inputSchema":{"type":"object","properties":{},"additionalProperties":false}})"},
      {"title and hints", {.Title = "标题", .Annotations = {.ReadOnlyHint = true, .DestructiveHint = false, .IdempotentHint = true, .OpenWorldHint = false}},
       "2025-06-18",
       R"({"name":"t","title":"标题","description":"d","inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
       R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})"},
      {"before 2025-06-18 the title is an annotation", {.Title = "T", .Annotations = {.DestructiveHint = true}},
       "2025-03-26",
       R"({"name":"t","description":"d","inputSchema":{"type":"object","properties":{},"additionalProperties":false},"annotations":{"title":"T","destructiveHint":true}})"},
      {"a title alone", {.Title = "T"}, "2025-11-25",
       R"({"name":"t","title":"T","description":"d","inputSchema":{"type":"object","properties":{},"additionalProperties":false}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(&out);
    // WriteTool writes into `out` through the writer, so the whole tool object is compared as
    // text.
    WriteTool(w, def, c.info, c.version);
    EXPECT_EQ(out, c.text) << c.what;
  }
}

// MemberText and ElementTexts return slices of the raw message rather than re-serialized values,
// so digits and escapes stay exactly as sent.
TEST(McpRecordsTest, TheTextOfIdsAndTokensIsFoundAsWritten) {
  const std::string msg =
      R"( {"jsonrpc":"2.0", "id" : 9007199254740993 ,"params":{"id":1,"_meta":{"progressToken":"a\"b"}},"i\u0064":18446744073709551617,"x":[1,{"id":2}]} )";
  ASSERT_TRUE(json::Parse(msg).ok());
  // The last of a repeated name, an escaped name included, as the parser keeps it.
  EXPECT_EQ(MemberText(msg, "id").value_or("?"), "18446744073709551617");
  // Nested lookup feeds a returned slice back in; the escaped quote inside the token stays
  // escaped.
  EXPECT_EQ(MemberText(MemberText(msg, "params").value(), "_meta").value_or("?"),
            R"({"progressToken":"a\"b"})");
  EXPECT_FALSE(MemberText(msg, "nothing").has_value());
  // A top-level array has no members, so nothing is found rather than searching inside it.
  EXPECT_FALSE(MemberText("[1]", "id").has_value());
  // Elements come back with their surrounding blanks trimmed. The "]" inside a nested string must
  // not end the array early.
  EXPECT_EQ(ElementTexts(R"([ {"a":[1,"]"]} , 2,"x" ,null])"),
            (std::vector<std::string_view>{R"({"a":[1,"]"]})", "2", R"("x")", "null"}));
  EXPECT_TRUE(ElementTexts("[]").empty());

  // Ids: the text written back; the key that tells calls apart.
  struct Case {
    json::Value value;
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {json::Value(9007199254740992.0), "9007199254740993", "n9007199254740993"},
      {json::Value(9007199254740992.0), "9007199254740992", "n9007199254740992"},
      {json::Value(7.0), "7.0", "n7"},
      {json::Value(7.0), "7", "n7"},
      {json::Value("7"), R"("7")", "s7"},
      {json::Value("A"), R"("\u0041")", "sA"},
  };
  for (const auto& c : cases) {
    const RequestId id = RequestId::Of(c.value, c.text);
    EXPECT_EQ(id.text, c.text);
    EXPECT_EQ(id.key, c.key) << c.text;
    // The id's text goes into the envelope verbatim: 7.0 stays 7.0.
    EXPECT_EQ(ResultMessage(id, "{}"), std::string(R"({"jsonrpc":"2.0","id":)") + c.text + R"(,"result":{}})");
  }
  // RequestId::Null stands for an id that could not be read and is written as null.
  // kInvalidRequest is -32600.
  EXPECT_EQ(ErrorMessage(RequestId::Null(), kInvalidRequest, "x"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"x"}})");
}

// The token is passed as raw JSON text and inserted unquoted, so 20 digits go out exactly.
TEST(McpRecordsTest, ProgressAndLogNotifications) {
  EXPECT_EQ(ProgressMessage("12345678901234567890", 3, "slow: 1 s"),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":12345678901234567890,"progress":3,"message":"slow: 1 s"}})");
  // An empty message leaves the "message" key out.
  EXPECT_EQ(ProgressMessage(R"("t")", 1, ""),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1}})");
  EXPECT_EQ(LogMessage("warning", "plotra", json::Value{{"message", "<x>"}}),
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"warning","logger":"plotra","data":{"message":"\u003cx\u003e"}}})");
  // "WARN" maps to "warning", MCP names stay as they are, and an empty or unknown name becomes
  // "info".
  const std::pair<const char*, const char*> levels[] = {
      {"debug", "debug"}, {"WARN", "warning"}, {"warning", "warning"}, {"error", "error"},
      {"emergency", "emergency"}, {"", "info"}, {"chatty", "info"}};
  for (const auto& [given, mcp] : levels) EXPECT_EQ(LogLevelOf(given), mcp) << given;
  // Ranks run from debug at 0 to emergency at 7. An unknown name gets no rank at all, unlike
  // LogLevelOf's fallback to info.
  EXPECT_EQ(LogLevelRank("debug"), 0);
  EXPECT_EQ(LogLevelRank("emergency"), 7);
  EXPECT_FALSE(LogLevelRank("loud").has_value());
  // Of these three versions, only 2025-03-26 accepts batches.
  EXPECT_TRUE(AllowsBatches("2025-03-26"));
  EXPECT_FALSE(AllowsBatches("2025-06-18"));
  EXPECT_FALSE(AllowsBatches("2024-11-05"));
}

// A version is answered as asked only when it is one of the four listed. Anything older, newer,
// empty or not a date gets 2025-11-25.
TEST(McpRecordsTest, NegotiatesTheClientsVersionWhenServedElseTheNewest) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"", "2025-11-25"},           {"1.0", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) EXPECT_EQ(NegotiateVersion(asked), answered) << asked;
  // structuredContent begins with 2025-06-18: the two newer versions have it, the two older ones
  // do not.
  EXPECT_TRUE(HasStructuredContent("2025-11-25"));
  EXPECT_TRUE(HasStructuredContent("2025-06-18"));
  EXPECT_FALSE(HasStructuredContent("2025-03-26"));
  EXPECT_FALSE(HasStructuredContent("2024-11-05"));
}

// With a plain json::Value id, the id is written by the writer, not kept as read. So 7.0 becomes
// 7, "<" in a string is escaped, and nullptr becomes null.
TEST(McpRecordsTest, EnvelopesKeepTheIdAsRead) {
  EXPECT_EQ(ResultMessage(json::Value(7.0), "{}"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(ResultMessage(json::Value("a<b"), R"({"x":1})"),
            R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"x":1}})");
  EXPECT_EQ(ErrorMessage(nullptr, kParseError, "Parse error: x"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: x"}})");
  // The code and message are the only members of "error" here; -32601 is method not found.
  EXPECT_EQ(ErrorMessage(json::Value(-3.0), kMethodNotFound, "Method not found: x"),
            R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":"Method not found: x"}})");
  // A notification carries a method but no id and, when given no params, no "params" key.
  EXPECT_EQ(NotificationMessage("notifications/tools/list_changed"),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

}  // namespace
}  // namespace ovrin::tools::mcp
