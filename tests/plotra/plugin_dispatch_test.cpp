// In-process checks of what the end-to-end tests cannot reach: the fallbacks of the result
// shaping, the plugin's stored configuration form, and set-token without a host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "plotra/catalogue.h"
#include "plotra/dispatch.h"
#include "plotra/plugin.h"
#include "pluginbus/transport.h"
#include "pluginsdk/records.h"
#include "plotra_tools.h"

namespace ovrin::plotra {
namespace {

using pluginsdk::ToJSON;

// Checks the plotra plugin in-process, without a host. It covers the result-shaping helpers
// formatOutput, sdkErrorResult, methodName and logQuery on fixed inputs, and the tool catalogue
// returned by sdkToolSpecs. For every row it confirms that required integers are validated before
// the client is reached, and for every tool that GetToolInfo gives a title and all four hints. It
// also covers how OnLoad and OnConfigUpdate normalise the stored five keys, and how handleSetToken
// behaves with no updater or with one that fails. Each test builds its own plugin or catalogue.
TEST(FormatOutputTest, IndentsSortsAndFallsBack) {
  struct Case {
    json::Value value;
    std::string text;
  } cases[] = {
      {nullptr, "调用成功。"},
      {json::Value{{"b", 1}, {"a", json::Value::array()}}, "{\n  \"a\": [],\n  \"b\": 1\n}"},
      {json::Value::object(), "{}"},
      {json::Value("<&>"), R"("\u003c\u0026\u003e")"},
      {json::Value(0.5), "0.5"},
      {json::Value(false), "false"},
      // Not writable as JSON: the generic text form instead.
      {json::Value(std::nan("")), "NaN"},
      {json::Value::array({1, INFINITY}), "[1 +Inf]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatOutput(c.value), c.text) << c.value.dump();
  }
}

// Only an AgentSDKError passed directly adds data with status_code and response, and it does so
// even for status 0 with a null response. Wrapping the same error drops data and leaves only the
// joined message "outer: gone". An empty optional gives "unknown error".
TEST(SdkErrorResultTest, OnlyTheErrorItselfCountsAsServiceError) {
  const Error sdk = AgentSDKError::New("gone", 404, json::Value{{"message", "gone"}});
  struct Case {
    std::optional<Error> err;
    std::string result;
  } cases[] = {
      {std::nullopt, R"({"success":false,"error":"unknown error"})"},
      {sdk,
       R"({"success":false,"data":{"response":{"message":"gone"},"status_code":404},"error":"gone"})"},
      {AgentSDKError::New("network error: refused", 0, nullptr),
       R"({"success":false,"data":{"response":null,"status_code":0},"error":"network error: refused"})"},
      {Error::Wrap("outer", sdk), R"({"success":false,"error":"outer: gone"})"},
      {Error("plain"), R"({"success":false,"error":"plain"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToJSON(sdkErrorResult(c.err)), c.result);
  }
}

// Only one leading "plotra_" is removed, so "plotra_plotra_x" keeps its second prefix. A name
// without the prefix is returned unchanged.
TEST(MethodNameTest, RemovesOneLeadingPrefix) {
  EXPECT_EQ(methodName("plotra_list_projects"), "list_projects");
  EXPECT_EQ(methodName("plotra_plotra_x"), "plotra_x");
  EXPECT_EQ(methodName("list_projects"), "list_projects");
}

// page "x" is not an integer, so it takes the default 1, while page_size 0 is kept rather than
// defaulted. end_time 5.9 is truncated to 5 and action_type 3 is turned into "3". The unparsable
// start_time, the empty generation_type and the null status are dropped. An empty payload yields
// only the two defaults.
TEST(LogQueryTest, DefaultsAndPresentValuesOnly) {
  const json::Object payload =
      json::Value{{"page", "x"},      {"page_size", 0},        {"start_time", "abc"},
                  {"end_time", 5.9},  {"generation_type", ""}, {"action_type", 3},
                  {"status", nullptr}}
          .get<json::Object>();
  EXPECT_EQ(json::Value(logQuery(payload, 1, 20)),
            json::Value({{"page", 1}, {"page_size", 0}, {"end_time", 5}, {"action_type", "3"}}));
  EXPECT_EQ(json::Value(logQuery({}, 2, 30)), json::Value({{"page", 2}, {"page_size", 30}}));
}

TEST(CatalogueTest, RowsAreFreshRecordsWithInvokes) {
  auto a = sdkToolSpecs();
  auto b = sdkToolSpecs();
  // The one place that says how many rows the catalogue has; every other count is taken from it.
  ASSERT_EQ(a.size(), 45u);
  for (const toolSpec& row : a) EXPECT_TRUE(row.Invoke) << row.Name;
  // Changing a row of one call must leave the other call's row untouched, with its default still
  // the integer 1. This shows that each call builds new rows.
  a[1].Parameters[0].Default = 99;
  EXPECT_EQ(b[1].Parameters[0].Default, json::Value(1));
  EXPECT_TRUE(b[1].Parameters[0].Default->is_number_integer());
}

TEST(CatalogueTest, EveryRequiredIntegerIsReadBeforeTheClientIsCalled) {
  // A client whose every exchange would fail on its own terms: any row that reached it would
  // answer with a connection error instead of the missing parameter.
  pluginConfig config;
  config.BaseURL = "http://127.0.0.1:1";
  config.Token = "t";
  config.Source = "s";
  config.Operator = "o";
  auto client = NewAgentClient(config);
  ASSERT_TRUE(client.ok());
  size_t checked = 0;
  for (const toolSpec& row : sdkToolSpecs()) {
    std::vector<std::string> ints;
    for (const auto& p : row.Parameters) {
      if (p.Required && p.Type == "integer") ints.push_back(p.Name);
    }
    // Withholding each one in turn (the others given) is refused with that one's name, and a
    // value that is no integer counts as withheld.
    for (size_t missing = 0; missing < ints.size(); ++missing) {
      for (const json::Value& withheld : {json::Value(nullptr), json::Value("x")}) {
        json::Object payload;
        for (size_t i = 0; i < ints.size(); ++i) {
          // Only the required integers are supplied, each set to 1 except the withheld one. A row
          // with two of them therefore makes four invocations: two parameters times two withheld
          // values.
          payload.emplace(ints[i], i == missing ? withheld : json::Value(int64_t{1}));
        }
        auto got = row.Invoke(*client, payload);
        ASSERT_FALSE(got.ok()) << row.Name << " " << ints[missing];
        EXPECT_EQ(got.error().message(), "缺少参数: " + ints[missing]) << row.Name;
        ++checked;
      }
    }
  }
  // Guards against a loop that checked nothing because no row has a required integer.
  EXPECT_GT(checked, 0u);
}

// Every tool has a title and all four hints; which tools read, which replace what exists, and
// which may be repeated, as a client decides by them.
TEST(CatalogueTest, EveryToolHasATitleAndItsFourHints) {
  auto plugin = NewPlotraPlugin();
  std::set<std::string> read_only, destructive, idempotent, titles;
  for (const auto& def : plugin->GetTools()) {
    const pluginsdk::ToolInfo info = plugin->GetToolInfo(def.Name);
    const pluginsdk::ToolAnnotations& a = info.Annotations;
    EXPECT_FALSE(info.Title.empty()) << def.Name;
    EXPECT_TRUE(titles.insert(info.Title).second) << def.Name << ": title used twice";
    // All four hints are asserted present before any of them is dereferenced below.
    ASSERT_TRUE(a.ReadOnlyHint && a.DestructiveHint && a.IdempotentHint && a.OpenWorldHint)
        << def.Name;
    EXPECT_FALSE(*a.OpenWorldHint) << def.Name << ": the service is a closed world";
    // Every read-only tool must also be non-destructive and idempotent.
    if (*a.ReadOnlyHint) {
      read_only.insert(def.Name);
      EXPECT_FALSE(*a.DestructiveHint) << def.Name;
      EXPECT_TRUE(*a.IdempotentHint) << def.Name;
    }
    if (*a.DestructiveHint) destructive.insert(def.Name);
    if (*a.IdempotentHint) idempotent.insert(def.Name);
  }
  // The reads are the catalogue's first 27 rows, from the overview to the action logs.
  const std::vector<std::string> rows = ovrin::testing::CatalogueToolNames();
  ASSERT_GE(rows.size(), 27u);
  EXPECT_EQ(rows[26], "plotra_action_logs");
  // The first 27 rows, indices 0 to 26, ending with the row checked just above.
  const std::set<std::string> reads(rows.begin(), rows.begin() + 27);
  EXPECT_EQ(read_only, reads);
  EXPECT_EQ(destructive,
            (std::set<std::string>{"plotra_set_token", "plotra_rollback_version",
                                   "plotra_manual_synopsis", "plotra_manual_outline",
                                   "plotra_manual_outline_module", "plotra_manual_outline_modules",
                                   "plotra_manual_detail", "plotra_manual_detail_episode",
                                   "plotra_manual_script", "plotra_manual_script_episode"}));
  for (const char* repeatable :
       {"plotra_set_token", "plotra_select_project_tags", "plotra_rollback_version",
        "plotra_stop_script_generation"}) {
    EXPECT_TRUE(idempotent.count(repeatable)) << repeatable;
  }
  for (const char* adds : {"plotra_create_project", "plotra_pipeline_run", "plotra_generate_script",
                           "plotra_manual_detail", "plotra_resume_script_generation"}) {
    EXPECT_FALSE(idempotent.count(adds)) << adds;
  }
  // An unknown tool name gives an empty title rather than a failure.
  EXPECT_EQ(plugin->GetToolInfo("no_such_tool").Title, "");
}

TEST(PlotraPluginTest, StoresTheNormalisedFiveKeys) {
  auto plugin = NewPlotraPlugin();
  EXPECT_EQ(plugin->PluginID(), "plotra");
  std::vector<std::string> names;
  for (const auto& def : plugin->GetTools()) names.push_back(def.Name);
  EXPECT_EQ(names, ovrin::testing::PlotraToolNames());
  // Nothing is stored before OnLoad. OnLoad trims the token, truncates timeout 45.7 to 45, turns
  // source 7 into "7", drops "x", and fills in defaults for base_url and operator.
  EXPECT_TRUE(plugin->Config().empty());
  const json::Object given =
      json::Value{{"token", " t "}, {"timeout", 45.7}, {"source", 7}, {"x", 1}}.get<json::Object>();
  ASSERT_TRUE(plugin->OnLoad(Context::Background(), given).ok());
  EXPECT_EQ(json::Value(plugin->Config()), json::Value({{"base_url", "http://127.0.0.1:8080"},
                                                        {"token", "t"},
                                                        {"source", "7"},
                                                        {"operator", "ovrin"},
                                                        {"timeout", 45}}));
  // An empty update replaces the stored settings instead of merging into them, so the token loaded
  // above becomes "".
  ASSERT_TRUE(plugin->OnConfigUpdate(Context::Background(), {}).ok());
  EXPECT_EQ(plugin->Config().at("token"), "");
  EXPECT_TRUE(plugin->OnUnload(Context::Background()).ok());
}

// With no config updater set, set-token succeeds locally: the token is replaced and the operator
// loaded earlier is kept.
TEST(PlotraPluginTest, SetTokenWithoutUpdaterMergesLocally) {
  auto plugin = NewPlotraPlugin();
  (void)plugin->OnLoad(Context::Background(),
                       json::Value{{"operator", "op"}, {"token", "old"}}.get<json::Object>());
  auto out = plugin->Execute(Context::Background(), "plotra_set_token",
                             json::Value{{"token", "new-token"}}.get<json::Object>());
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(out.result->Success);
  EXPECT_EQ(plugin->Config().at("token"), "new-token");
  EXPECT_EQ(plugin->Config().at("operator"), "op");
}

TEST(PlotraPluginTest, SetTokenWithoutConnectionKeepsTheOldConfiguration) {
  auto plugin = NewPlotraPlugin();
  (void)plugin->OnLoad(Context::Background(), json::Value{{"token", "old"}}.get<json::Object>());
  // The updater fails with the transport's connection-closed error. The result carries that
  // error's text, and the stored token stays "old".
  plugin->SetConfigUpdater(
      [](const ContextPtr&, const json::Object&) -> Result<std::optional<json::Object>> {
        return pluginbus::ErrConnClosed();
      });
  auto out = plugin->handleSetToken(Context::Background(),
                                    json::Value{{"token", "new"}}.get<json::Object>());
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(ToJSON(*out.result), R"({"success":false,"error":"pluginbus: connection closed"})");
  EXPECT_EQ(plugin->Config().at("token"), "old");
}

}  // namespace
}  // namespace ovrin::plotra
