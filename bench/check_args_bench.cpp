// What checking a call's arguments costs a host before it sends the call (plugin-host checks every
// tools/call of an MCP client): the Plotra catalogue's own parameters, arguments as a model writes
// them. The checker takes the arguments over and hands them back, as a host does; each iteration
// starts from a fresh copy, whose cost (measured alone as BM_CopyOnly) is part of the figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "plotra/catalogue.h"
#include "pluginsdk/check_args.h"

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

}  // namespace

BENCHMARK_MAIN();
