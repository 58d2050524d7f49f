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

TEST(McpRecordsTest, InputSchemaFromDeclaredParameters) {
  const SchemaCase cases[] = {
      {"no parameters", {}, R"({"type":"object","properties":{}})"},
      {"required text",
       {pluginsdk::StringParam("text", "The text", true)},
       R"({"type":"object","properties":{"text":{"type":"string","description":"The text"}},"required":["text"]})"},
      {"scalars with defaults",
       {{.Name = "page", .Type = "integer", .Description = "页码", .Default = int64_t{1}},
        {.Name = "minutes", .Type = "number", .Description = "时长", .Default = 2.5},
        {.Name = "new", .Type = "boolean", .Description = "", .Default = false}},
       R"({"type":"object","properties":{"page":{"type":"integer","description":"页码","default":1},)"
       R"("minutes":{"type":"number","description":"时长","default":2.5},"new":{"type":"boolean","default":false}}})"},
      {"array with items",
       {{.Name = "scenes", .Type = "array", .Description = "d", .Items = {{"type", "string"}}}},
       R"({"type":"object","properties":{"scenes":{"type":"array","description":"d","items":{"type":"string"}}}})"},
      {"array without items takes any item",
       {{.Name = "list", .Type = "array", .Description = "d"}},
       R"({"type":"object","properties":{"list":{"type":"array","description":"d","items":{}}}})"},
      {"object with and without properties",
       {{.Name = "episode",
         .Type = "object",
         .Description = "d",
         .Required = true,
         .Properties = {{"title", {{"type", "string"}}}}},
        {.Name = "extra", .Type = "object", .Description = "d"}},
       R"({"type":"object","properties":{"episode":{"type":"object","description":"d","properties":{"title":{"type":"string"}}},)"
       R"("extra":{"type":"object","description":"d"}},"required":["episode"]})"},
      {"enum", {{.Name = "stage", .Type = "string", .Description = "d", .Enum = {"synopsis", "outline"}}},
       R"({"type":"object","properties":{"stage":{"type":"string","description":"d","enum":["synopsis","outline"]}}})"},
      {"a type JSON Schema does not have is left out",
       {{.Name = "n", .Type = "int", .Description = "d"}, {.Name = "m", .Type = "", .Description = "d"}},
       R"({"type":"object","properties":{"n":{"description":"d"},"m":{"description":"d"}}})"},
      {"required in declared order; a repeated or empty name is left out",
       {pluginsdk::IntegerParam("b", "first b", true), pluginsdk::StringParam("", "nameless", true),
        pluginsdk::StringParam("a", "a", true), pluginsdk::StringParam("b", "second b", false)},
       R"({"type":"object","properties":{"b":{"type":"integer","description":"first b"},"a":{"type":"string","description":"a"}},"required":["b","a"]})"},
      {"texts keep the writer's escapes",
       {pluginsdk::StringParam("q", "a <b> & \"c\"\n", false)},
       R"({"type":"object","properties":{"q":{"type":"string","description":"a \u003cb\u003e \u0026 \"c\"\n"}}})"},
  };
  for (const auto& c : cases) {
    ToolDef def{.Name = "t", .Description = "d", .Parameters = c.params};
    EXPECT_EQ(InputSchema(def), c.schema) << c.what;
    EXPECT_TRUE(json::Parse(InputSchema(def)).ok()) << c.what;
  }
}

TEST(McpRecordsTest, ToolsListResultNamesDescribesAndSchemasEachTool) {
  const std::vector<ToolDef> tools{
      {.Name = "a", .Description = "工具 A", .Parameters = {pluginsdk::StringParam("x", "X", true)}},
      {.Name = "b", .Description = ""}};
  EXPECT_EQ(ToolsListResult(tools),
            R"({"tools":[{"name":"a","description":"工具 A","inputSchema":{"type":"object","properties":{"x":{"type":"string","description":"X"}},"required":["x"]}},)"
            R"({"name":"b","description":"","inputSchema":{"type":"object","properties":{}}}]})");
  EXPECT_EQ(ToolsListResult({}), R"({"tools":[]})");
}

struct ResultCase {
  const char* what;
  ToolResult result;
  bool structured;
  const char* text;
};

TEST(McpRecordsTest, CallToolResultCarriesTextDataAndIsError) {
  const ResultCase cases[] = {
      {"output only", {.Success = true, .Output = "done"}, true,
       R"({"content":[{"type":"text","text":"done"}],"isError":false})"},
      {"output and data", {.Success = true, .Output = "{\n  \"id\": 7\n}", .Data = {{"id", 7}}}, true,
       R"({"content":[{"type":"text","text":"{\n  \"id\": 7\n}"}],"structuredContent":{"id":7},"isError":false})"},
      {"data without output becomes the text too", {.Success = true, .Data = {{"b", 1}, {"a", "x"}}}, true,
       R"({"content":[{"type":"text","text":"{\"a\":\"x\",\"b\":1}"}],"structuredContent":{"a":"x","b":1},"isError":false})"},
      {"a session before 2025-06-18 gets no structuredContent",
       {.Success = true, .Output = "o", .Data = {{"id", 7}}}, false,
       R"({"content":[{"type":"text","text":"o"}],"isError":false})"},
      {"failure: the error text, the data as structuredContent",
       {.Success = false, .Data = {{"status_code", 404}}, .Error = "项目不存在: 999"}, true,
       R"({"content":[{"type":"text","text":"项目不存在: 999"}],"structuredContent":{"status_code":404},"isError":true})"},
      {"failure without error text shows the output", {.Success = false, .Output = "why"}, true,
       R"({"content":[{"type":"text","text":"why"}],"isError":true})"},
      {"nothing at all", {.Success = true}, true,
       R"({"content":[{"type":"text","text":""}],"isError":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallToolResult(c.result, c.structured), c.text) << c.what;
  EXPECT_EQ(CallErrorResult("plugin-host: plugin exited during tool.execute"),
            R"({"content":[{"type":"text","text":"plugin-host: plugin exited during tool.execute"}],"isError":true})");
}

TEST(McpRecordsTest, NegotiatesTheClientsVersionWhenServedElseTheNewest) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"", "2025-11-25"},           {"1.0", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) EXPECT_EQ(NegotiateVersion(asked), answered) << asked;
  EXPECT_TRUE(HasStructuredContent("2025-11-25"));
  EXPECT_TRUE(HasStructuredContent("2025-06-18"));
  EXPECT_FALSE(HasStructuredContent("2025-03-26"));
  EXPECT_FALSE(HasStructuredContent("2024-11-05"));
}

TEST(McpRecordsTest, EnvelopesKeepTheIdAsRead) {
  EXPECT_EQ(ResultMessage(json::Value(7.0), "{}"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(ResultMessage(json::Value("a<b"), R"({"x":1})"),
            R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"x":1}})");
  EXPECT_EQ(ErrorMessage(nullptr, kParseError, "Parse error: x"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: x"}})");
  EXPECT_EQ(ErrorMessage(json::Value(-3.0), kMethodNotFound, "Method not found: x"),
            R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":"Method not found: x"}})");
  EXPECT_EQ(NotificationMessage("notifications/tools/list_changed"),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

}  // namespace
}  // namespace ovrin::tools::mcp
