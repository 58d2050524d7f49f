// The JSON Schemas an MCP client gets for the real catalogue: the tool definitions as
// plotra-plugin offers them (read through plugin-host tools --json), each mapped the way
// plugin-host mcp lists it.
#include <gtest/gtest.h>

#include <set>

#include "common/json.h"
#include "plotra_tools.h"
#include "plugin-host/mcp_records.h"
#include "process.h"
#include "service.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

// Every tool gets a schema a client can use: an object whose properties are the parameters, with
// JSON Schema's types, items for every array, and only declared names in required.
TEST(McpCatalogueTest, EveryToolHasAUsableSchema) {
  REQUIRE_PLOTRA_PLUGIN();
  const RunResult r = RunToEnd(PlotraHost({"--no-config-file", "tools", "--json"}), 20s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto defs = json::Parse(r.out);
  ASSERT_TRUE(defs.ok()) << r.out;
  ASSERT_EQ(ovrin::testing::ToolNamesOf(*defs), ovrin::testing::PlotraToolNames());
  const std::set<std::string> types{"integer", "number", "string", "boolean", "array", "object"};
  for (const json::Value& item : *defs) {
    pluginsdk::ToolDef t;
    ASSERT_TRUE(pluginsdk::Read(item, t).ok());
    auto schema = json::Parse(mcp::InputSchema(t));
    ASSERT_TRUE(schema.ok()) << t.Name;
    EXPECT_EQ((*schema)["type"], "object") << t.Name;
    const json::Value& props = (*schema)["properties"];
    EXPECT_EQ(props.size(), t.Parameters.size()) << t.Name;
    for (const auto& [name, prop] : props.items()) {
      ASSERT_TRUE(prop.contains("type")) << t.Name << "." << name;
      EXPECT_TRUE(types.count(prop["type"].get<std::string>())) << t.Name << "." << name;
      EXPECT_TRUE(prop.contains("description")) << t.Name << "." << name;
      if (prop["type"] == "array") {
        EXPECT_TRUE(prop.contains("items")) << t.Name << "." << name;
      }
    }
    size_t required = 0;
    for (const auto& p : t.Parameters) required += p.Required ? 1 : 0;
    if (required == 0) {
      EXPECT_FALSE(schema->contains("required")) << t.Name;
      continue;
    }
    ASSERT_EQ((*schema)["required"].size(), required) << t.Name;
    for (const auto& name : (*schema)["required"]) {
      EXPECT_TRUE(props.contains(name.get<std::string>())) << t.Name << " requires " << name;
    }
  }
}

}  // namespace
}  // namespace ovrin::tools::e2e
