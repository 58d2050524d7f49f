// One way to fail: a handler returns a ToolResult or an Error as its outcome, and whatever it
// throws becomes a failed result naming the tool, all answered over real frames.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

// RefusedQuota always fails, so the early_return tool's ASSIGN_OR_RETURN leaves the handler before
// its DataResult line, and the case list expects that Error as {"success":false,"error":"quota
// spent"}.
ovrin::Result<int> RefusedQuota() { return Error("quota spent"); }

// Each tool ends its handler in a different way: a data result, a failed result, an Error, an
// early return through ASSIGN_OR_RETURN, a std exception, and a thrown int.
class OutcomePlugin : public ToolPluginBase {
 public:
  OutcomePlugin() : ToolPluginBase("outcomes") {
    add("result", [](const ContextPtr&, const json::Object&) { return DataResult("ok", {{"n", 1}}); });
    add("failed_result",
        [](const ContextPtr&, const json::Object&) { return ErrorResult("city is required"); });
    add("error", [](const ContextPtr&, const json::Object&) { return Error("the service refused"); });
    add("early_return", [](const ContextPtr&, const json::Object&) -> ToolOutcome {
      ASSIGN_OR_RETURN(int n, RefusedQuota());
      return DataResult(std::to_string(n), {});
    });
    add("throws_std", [](const ContextPtr&, const json::Object& args) -> ToolOutcome {
      // The call carries no "missing" argument, so at() throws; the test expects the text
      // "map::at" as that exception's what().
      return DataResult(args.at("missing").get<std::string>(), {});
    });
    // An int is no std::exception, so the answer can only say "unknown exception".
    add("throws_other", [](const ContextPtr&, const json::Object&) -> ToolOutcome { throw 42; });
  }

 private:
  // Only name and description are filled; the result of AddTool is dropped.
  void add(std::string name, ToolHandler handler) {
    ToolDef def;
    def.Name = std::move(name);
    def.Description = "outcome";
    (void)AddTool(def, std::move(handler));
  }
};

class OutcomeTest : public SdkFixture {
 protected:
  // Waiting for system.hello means each test's first call goes out after the plugin has opened the
  // connection.
  void SetUp() override {
    Serve(std::make_shared<OutcomePlugin>());
    ASSERT_TRUE(host_->WaitForRequest("system.hello").has_value());
  }

  // The tool's answer: the RESPONSE's result, or the ERROR's message.
  json::Value Answer(const std::string& tool) {
    // The three returns turn every kind of answer into one value: a failed round trip becomes its
    // message, an ERROR becomes "KIND: message", and a RESPONSE becomes its result payload.
    auto r = host_->Request("tool.execute", ovrin::testing::ToolCall(tool));
    if (!r.ok()) return json::Value(r.error().message());
    if (r->Kind != "RESPONSE") return json::Value(r->Kind + ": " + r->Error->Message);
    return *pluginbus::PayloadValue(*r->Result);
  }
};

TEST_F(OutcomeTest, ResultsAndErrorsConvertToTheOneToolResult) {
  const std::vector<std::pair<std::string, json::Value>> cases = {
      {"result", {{"success", true}, {"output", "ok"}, {"data", {{"n", 1}}}}},
      {"failed_result", {{"success", false}, {"error", "city is required"}}},
      {"error", {{"success", false}, {"error", "the service refused"}}},
      {"early_return", {{"success", false}, {"error", "quota spent"}}},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(Answer(tool), want) << tool;
}

TEST_F(OutcomeTest, AThrownExceptionFailsTheCallNamingTheToolAndIsLogged) {
  // The capture is active for the whole test, so it also holds the lines logged by both throwing
  // calls.
  ovrin::testing::LogCapture log;
  EXPECT_EQ(Answer("throws_std"),
            json::Value({{"success", false}, {"error", "tool \"throws_std\" threw: map::at"}}));
  EXPECT_EQ(Answer("throws_other"),
            json::Value({{"success", false},
                         {"error", "tool \"throws_other\" threw: unknown exception"}}));
  std::vector<std::string> logged;
  for (const auto& line : log.lines()) {
    if (line.find("pluginsdk.tool_threw") != std::string::npos) logged.push_back(line);
  }
  // Exactly one log line per throwing tool; the non-throwing call at the end must not add one.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("tool=throws_std err=map::at"), std::string::npos) << logged[0];
  // Two throws in a row must leave the plugin able to answer a normal call.
  EXPECT_EQ(Answer("result")["success"], true) << "the plugin keeps serving";
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
