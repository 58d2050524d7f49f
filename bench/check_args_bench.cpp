// What checking a call's arguments costs a host before it sends the call (plugin-host checks every
// tools/call of an MCP client): the Plotra catalogue's own parameters, arguments as a model writes
// them. The checker takes the arguments over and hands them back, as a host does; each iteration
// starts from a fresh copy, whose cost (measured alone as BM_CopyOnly) is part of the figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "plotra/catalogue.h"
#include "pluginsdk/base.h"
#include "pluginsdk/check_args.h"
#include "pluginsdk/typed.h"

namespace {

using ovrin::json::Object;
using ovrin::json::Value;
using ovrin::pluginsdk::ToolParam;

const std::vector<ToolParam>& ParamsOf(const std::string& tool) {
  static const std::vector<ovrin::plotra::toolSpec> rows = ovrin::plotra::sdkToolSpecs();
  for (const auto& row : rows) {
    if (row.Name == tool) return row.Parameters;
  }
  static const std::vector<ToolParam> none;
  return none;
}

Object ArgsOf(const char* json) { return ovrin::json::Parse(json).value().get<Object>(); }

void Check(benchmark::State& state, const char* tool, const char* args) {
  const std::vector<ToolParam>& params = ParamsOf(tool);
  const Object given = ArgsOf(args);
  for (auto _ : state) {
    auto checked = ovrin::pluginsdk::CheckArgs(params, given, {.tool = tool});
    benchmark::DoNotOptimize(checked);
  }
}

void BM_CopyOnly(benchmark::State& state) {
  const Object given = ArgsOf(
      R"({"project_name":"咖啡馆的秘密","user_inspiration":"雨夜里的一次偶遇","episode_count":6,"scenes":["咖啡馆","天台","雨夜"]})");
  for (auto _ : state) {
    Object copy = given;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOnly);

void BM_ProjectStatus(benchmark::State& state) {
  Check(state, "plotra_project_status", R"({"project_id":7})");
}
BENCHMARK(BM_ProjectStatus);

void BM_ListProjectsFromText(benchmark::State& state) {
  Check(state, "plotra_list_projects", R"({"page":"2","page_size":20.0,"search":"长安"})");
}
BENCHMARK(BM_ListProjectsFromText);

void BM_CreateProject(benchmark::State& state) {
  Check(state, "plotra_create_project",
        R"({"project_name":"咖啡馆的秘密","user_inspiration":"雨夜里的一次偶遇","episode_count":6,"scenes":["咖啡馆","天台","雨夜"]})");
}
BENCHMARK(BM_CreateProject);

void BM_GenerationLogsAllGiven(benchmark::State& state) {
  Check(state, "plotra_generation_logs",
        R"({"page":1,"page_size":20,"start_time":1700000000,"end_time":1700086400,"generation_type":"script","event_type":"done","resource_type":"version","status":"ok","user_id":3})");
}
BENCHMARK(BM_GenerationLogsAllGiven);

// A refusal: the message and its suggestion are built (the edit distances to every name).
void BM_RefusedNameWithSuggestion(benchmark::State& state) {
  Check(state, "plotra_generation_logs", R"({"pgae":1})");
}
BENCHMARK(BM_RefusedNameWithSuggestion);

// What the SDK adds to a call of a typed tool (checks, bounds, defaults, the Args view) over the
// same tool with a raw handler, both through ToolPluginBase::Execute as a plugin serves them. The
// difference of the two is the SDK-side check per call.
struct Weather {
  std::shared_ptr<ovrin::pluginsdk::ToolPluginBase> plugin =
      std::make_shared<ovrin::pluginsdk::ToolPluginBase>("bench");
  Weather() {
    using namespace ovrin::pluginsdk;
    const auto tool = ToolBuilder("typed", "The forecast.")
                          .String("city", "City name").Required()
                          .Integer("days", "Days ahead").Default(3).Min(1).Max(16)
                          .Enum("units", "Units", {"metric", "imperial"}).Default("metric")
                          .Boolean("hourly", "Hour by hour");
    (void)plugin->AddTool(tool, [](const ovrin::ContextPtr&, const Args& args) -> ToolOutcome {
      benchmark::DoNotOptimize(args.Int("days"));
      return ToolResult{.Success = true};
    });
    ToolDef raw = tool.Definition();
    raw.Name = "raw";
    (void)plugin->AddTool(raw, [](const ovrin::ContextPtr&, Object&& args) -> ToolOutcome {
      benchmark::DoNotOptimize(args);
      return ToolResult{.Success = true};
    });
  }
};

void Execute(benchmark::State& state, const char* tool) {
  static const Weather weather;
  const Object given = ArgsOf(R"({"city":"Oslo","days":"4","hourly":true})");
  const auto ctx = ovrin::Context::Background();
  for (auto _ : state) {
    auto out = weather.plugin->Execute(ctx, tool, given);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SdkRawHandler(benchmark::State& state) { Execute(state, "raw"); }
BENCHMARK(BM_SdkRawHandler);

void BM_SdkTypedHandler(benchmark::State& state) { Execute(state, "typed"); }
BENCHMARK(BM_SdkTypedHandler);

}  // namespace

BENCHMARK_MAIN();
