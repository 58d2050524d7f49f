// The 45 catalogue rows, their parameter constructors and the log query.
#include "plotra/catalogue.h"

#include <array>
#include <string_view>
#include <utility>

#include "plotra/coerce.h"
#include "pluginsdk/base.h"

namespace ovrin::plotra {

using pluginsdk::ToolParam;

ToolParam intParam(std::string name, std::string description, bool required,
                   std::optional<json::Value> def) {
  ToolParam p = pluginsdk::IntegerParam(std::move(name), std::move(description), required);
  p.Default = std::move(def);
  return p;
}

ToolParam boolParam(std::string name, std::string description, bool required,
                    std::optional<json::Value> def) {
  ToolParam p = pluginsdk::BooleanParam(std::move(name), std::move(description), required);
  p.Default = std::move(def);
  return p;
}

ToolParam strParam(std::string name, std::string description, bool required) {
  return pluginsdk::StringParam(std::move(name), std::move(description), required);
}

ToolParam numParam(std::string name, std::string description, bool required) {
  return pluginsdk::NumberParam(std::move(name), std::move(description), required);
}

ToolParam objParam(std::string name, std::string description, bool required) {
  return pluginsdk::Param(std::move(name), "object", std::move(description), required);
}

ToolParam arrParam(std::string name, std::string description, bool required, json::Object items) {
  ToolParam p = pluginsdk::Param(std::move(name), "array", std::move(description), required);
  p.Items = std::move(items);
  return p;
}

json::Object stringArrayItems() { return json::Object{{"type", "string"}}; }
json::Object objectArrayItems() { return json::Object{{"type", "object"}}; }

namespace {

// The standard parameters that many rows share; each call makes a new record.
ToolParam projectID() { return intParam("project_id", "项目 ID", true, std::nullopt); }
ToolParam versionNumber() { return intParam("version_number", "版本号", true, std::nullopt); }
ToolParam baseVersionNumber() {
  return intParam("base_version_number", "基础版本号", true, std::nullopt);
}
ToolParam episodeNumber() { return intParam("episode_number", "集号", true, std::nullopt); }
ToolParam moduleNum() { return intParam("module_num", "模块编号", true, std::nullopt); }
ToolParam versionID() { return intParam("version_id", "脚本版本 ID", true, std::nullopt); }

// The payload's value under `key`; null when absent.
const json::Value& field(const json::Object& payload, std::string_view key) {
  static const json::Value kNull;
  const auto it = payload.find(key);
  return it == payload.end() ? kNull : it->second;
}

// The payload's object under `key`, or nullptr when it is absent or not an object.
const json::Object* objectField(const json::Object& payload, std::string_view key) {
  const json::Value& v = field(payload, key);
  return v.is_object() ? &v.get_ref<const json::Object&>() : nullptr;
}

// requireInt of each key in order; the first that fails ends it with its error.
template <size_t N>
Result<std::array<int64_t, N>> requireInts(const json::Object& payload,
                                           const std::string_view (&keys)[N]) {
  std::array<int64_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    auto v = requireInt(payload, keys[i]);
    if (!v) return v.error();
    out[i] = *v;
  }
  return out;
}

// The module patch of plotra_manual_outline_module: only what the payload gives.
json::Object outlineModuleFields(const json::Object& p) {
  json::Object fields;
  if (auto count = optIntPtr(p, "episode_count")) fields.emplace("episode_count", *count);
  for (const std::string_view key : {"key_conflict", "content", "ending_hook"}) {
    const json::Value& v = field(p, key);
    if (!v.is_null()) fields.emplace(std::string(key), asString(v));
  }
  if (const json::Value& v = field(p, "assigned_events"); !v.is_null()) {
    if (auto events = asStringSlice(v)) fields.emplace("assigned_events", *events);
  }
  return fields;
}

}  // namespace

json::Object logQuery(const json::Object& payload, int64_t pageDefault, int64_t pageSizeDefault) {
  json::Object q;
  q.emplace("page", asInt(field(payload, "page")).value_or(pageDefault));
  q.emplace("page_size", asInt(field(payload, "page_size")).value_or(pageSizeDefault));
  for (const std::string_view key : {"start_time", "end_time", "user_id"}) {
    if (auto v = optIntPtr(payload, key)) q.emplace(std::string(key), *v);
  }
  for (const std::string_view key :
       {"generation_type", "action_type", "event_type", "resource_type", "status"}) {
    const json::Value& v = field(payload, key);
    if (v.is_null()) continue;
    std::string text = asString(v);
    if (!text.empty()) q.emplace(std::string(key), std::move(text));
  }
  return q;
}

std::vector<toolSpec> sdkToolSpecs() {
  std::vector<toolSpec> specs;
  specs.reserve(45);

  // 1
  specs.push_back(toolSpec{
      "plotra_system_overview",
      "获取 Plotra 系统总览。",
      {},
      [](const AgentClient& c, const json::Object&) -> Result<json::Document> {
        return c.SystemOverview();
      }});
  // 2
  specs.push_back(toolSpec{
      "plotra_list_projects",
      "分页查询项目列表，可按关键词搜索。",
      {intParam("page", "页码", false, json::Value(int64_t{1})),
       intParam("page_size", "每页条数", false, json::Value(int64_t{10})),
       strParam("search", "搜索关键词", false)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        int64_t page = asInt(field(p, "page")).value_or(0);
        if (page == 0) page = 1;
        int64_t pageSize = asInt(field(p, "page_size")).value_or(0);
        if (pageSize == 0) pageSize = 10;
        return c.ListProjects(page, pageSize, asString(field(p, "search")));
      }});
  // 3
  specs.push_back(toolSpec{
      "plotra_project_status",
      "获取项目当前状态。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ProjectStatus((*n)[0]);
      }});
  // 4
  specs.push_back(toolSpec{
      "plotra_pipeline_status",
      "获取项目流水线状态。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.PipelineStatus((*n)[0]);
      }});
  // 5
  specs.push_back(toolSpec{
      "plotra_project_versions",
      "获取项目各阶段版本列表。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ProjectVersions((*n)[0]);
      }});
  // 6
  specs.push_back(toolSpec{
      "plotra_version_diff",
      "比较同一阶段两个版本的差异。",
      {projectID(),
       strParam("stage", "阶段名称，如 synopsis / outline / detail / script", true),
       intParam("from_version", "起始版本号", true, std::nullopt),
       intParam("to_version", "目标版本号", true, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "from_version", "to_version"});
        if (!n) return n.error();
        return c.VersionDiff((*n)[0], asString(field(p, "stage")), (*n)[1], (*n)[2]);
      }});
  // 7
  specs.push_back(toolSpec{
      "plotra_project_snapshot",
      "获取项目快照。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ProjectSnapshot((*n)[0]);
      }});
  // 8
  specs.push_back(toolSpec{
      "plotra_list_synopsis_versions",
      "获取项目 synopsis 版本列表。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ListSynopsisVersions((*n)[0]);
      }});
  // 9
  specs.push_back(toolSpec{
      "plotra_synopsis_version",
      "获取 synopsis 指定版本详情。",
      {projectID(),
       versionNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.SynopsisVersion((*n)[0], (*n)[1]);
      }});
  // 10
  specs.push_back(toolSpec{
      "plotra_synopsis_version_character_count",
      "获取 synopsis 指定版本的角色数量。",
      {projectID(),
       versionNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.SynopsisVersionCharacterCount((*n)[0], (*n)[1]);
      }});
  // 11
  specs.push_back(toolSpec{
      "plotra_synopsis_version_character",
      "获取 synopsis 指定版本的某个角色详情。",
      {projectID(),
       versionNumber(),
       intParam("character_order", "角色序号", true, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number", "character_order"});
        if (!n) return n.error();
        return c.SynopsisVersionCharacter((*n)[0], (*n)[1], (*n)[2]);
      }});
  // 12
  specs.push_back(toolSpec{
      "plotra_list_outline_versions",
      "获取项目 outline 版本列表。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ListOutlineVersions((*n)[0]);
      }});
  // 13
  specs.push_back(toolSpec{
      "plotra_outline_version",
      "获取 outline 指定版本详情。",
      {projectID(),
       versionNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.OutlineVersion((*n)[0], (*n)[1]);
      }});
  // 14
  specs.push_back(toolSpec{
      "plotra_outline_version_module_count",
      "获取 outline 指定版本的模块数量。",
      {projectID(),
       versionNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.OutlineVersionModuleCount((*n)[0], (*n)[1]);
      }});
  // 15
  specs.push_back(toolSpec{
      "plotra_outline_version_module",
      "获取 outline 指定版本的某个模块详情。",
      {projectID(),
       versionNumber(),
       moduleNum()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number", "module_num"});
        if (!n) return n.error();
        return c.OutlineVersionModule((*n)[0], (*n)[1], (*n)[2]);
      }});
  // 16
  specs.push_back(toolSpec{
      "plotra_list_detail_versions",
      "获取项目 detail 版本列表。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ListDetailVersions((*n)[0]);
      }});
  // 17
  specs.push_back(toolSpec{
      "plotra_detail_version",
      "获取 detail 指定版本详情（支持分页）。",
      {projectID(),
       versionNumber(),
       intParam("page", "页码", false, std::nullopt),
       intParam("page_size", "每页条数", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.DetailVersion((*n)[0], (*n)[1], optIntPtr(p, "page"), optIntPtr(p, "page_size"));
      }});
  // 18
  specs.push_back(toolSpec{
      "plotra_detail_version_episode_count",
      "获取 detail 指定版本的集数。",
      {projectID(),
       versionNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.DetailVersionEpisodeCount((*n)[0], (*n)[1]);
      }});
  // 19
  specs.push_back(toolSpec{
      "plotra_detail_version_episode",
      "获取 detail 指定版本的某一集详情。",
      {projectID(),
       versionNumber(),
       episodeNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number", "episode_number"});
        if (!n) return n.error();
        return c.DetailVersionEpisode((*n)[0], (*n)[1], (*n)[2]);
      }});
  // 20
  specs.push_back(toolSpec{
      "plotra_list_script_versions",
      "获取项目 script 版本列表。",
      {projectID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.ListScriptVersions((*n)[0]);
      }});
  // 21
  specs.push_back(toolSpec{
      "plotra_script_version",
      "获取 script 指定版本详情（支持分页）。",
      {projectID(),
       versionNumber(),
       intParam("page", "页码", false, std::nullopt),
       intParam("page_size", "每页条数", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.ScriptVersion((*n)[0], (*n)[1], optIntPtr(p, "page"), optIntPtr(p, "page_size"));
      }});
  // 22
  specs.push_back(toolSpec{
      "plotra_script_version_episode_count",
      "获取 script 指定版本的集数。",
      {projectID(),
       versionNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.ScriptVersionEpisodeCount((*n)[0], (*n)[1]);
      }});
  // 23
  specs.push_back(toolSpec{
      "plotra_script_version_episode",
      "获取 script 指定版本的某一集详情。",
      {projectID(),
       versionNumber(),
       episodeNumber()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number", "episode_number"});
        if (!n) return n.error();
        return c.ScriptVersionEpisode((*n)[0], (*n)[1], (*n)[2]);
      }});
  // 24
  specs.push_back(toolSpec{
      "plotra_current_quotas",
      "获取当前额度使用情况。",
      {},
      [](const AgentClient& c, const json::Object&) -> Result<json::Document> {
        return c.CurrentQuotas();
      }});
  // 25
  specs.push_back(toolSpec{
      "plotra_active_generation_tasks",
      "获取当前活跃的生成任务。",
      {},
      [](const AgentClient& c, const json::Object&) -> Result<json::Document> {
        return c.ActiveGenerationTasks();
      }});
  // 26
  specs.push_back(toolSpec{
      "plotra_generation_logs",
      "分页查询生成日志。",
      {intParam("page", "页码", false, json::Value(int64_t{1})),
       intParam("page_size", "每页条数", false, json::Value(int64_t{20})),
       intParam("start_time", "起始时间戳（秒）", false, std::nullopt),
       intParam("end_time", "结束时间戳（秒）", false, std::nullopt),
       strParam("generation_type", "生成类型", false),
       strParam("event_type", "事件类型", false),
       strParam("resource_type", "资源类型", false),
       strParam("status", "状态", false),
       intParam("user_id", "用户 ID", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        return c.GenerationLogs(logQuery(p, 1, 20));
      }});
  // 27
  specs.push_back(toolSpec{
      "plotra_action_logs",
      "分页查询操作日志。",
      {intParam("page", "页码", false, json::Value(int64_t{1})),
       intParam("page_size", "每页条数", false, json::Value(int64_t{20})),
       intParam("start_time", "起始时间戳（秒）", false, std::nullopt),
       intParam("end_time", "结束时间戳（秒）", false, std::nullopt),
       strParam("action_type", "操作类型", false),
       strParam("event_type", "事件类型", false),
       strParam("resource_type", "资源类型", false),
       strParam("status", "状态", false),
       intParam("user_id", "用户 ID", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        return c.ActionLogs(logQuery(p, 1, 20));
      }});
  // 28
  specs.push_back(toolSpec{
      "plotra_create_project",
      "创建新的短剧项目。",
      {strParam("project_name", "项目名称", true),
       strParam("user_inspiration", "用户灵感或创意描述", true),
       intParam("episode_count", "集数", true, std::nullopt),
       strParam("hotspot", "热点关键词", false),
       arrParam("scenes", "场景数组", false, stringArrayItems()),
       arrParam("avoid_elements", "需要规避的元素数组", false, stringArrayItems())},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"episode_count"});
        if (!n) return n.error();
        return c.CreateProject(asString(field(p, "project_name")),
                               asString(field(p, "user_inspiration")), (*n)[0],
                               asString(field(p, "hotspot")),
                               asStringSlice(field(p, "scenes")),
                               asStringSlice(field(p, "avoid_elements")));
      }});
  // 29
  specs.push_back(toolSpec{
      "plotra_select_project_tags",
      "为项目选择标签。",
      {projectID(),
       arrParam("selected_tags", "标签对象数组", true, objectArrayItems())},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.SelectProjectTags((*n)[0], asMapSlice(field(p, "selected_tags")));
      }});
  // 30
  specs.push_back(toolSpec{
      "plotra_pipeline_run",
      "启动项目流水线或指定阶段。",
      {projectID(),
       strParam("stage", "指定阶段，不传则跑完整流水线", false),
       intParam("detail_version_number", "detail 阶段版本号", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        std::optional<std::string> stage;
        const std::string text = asString(field(p, "stage"));  // owns what the trimmed view sees
        if (auto s = TrimSpace(text); !s.empty()) stage = std::string(s);
        return c.PipelineRun((*n)[0], stage, optIntPtr(p, "detail_version_number"));
      }});
  // 31
  specs.push_back(toolSpec{
      "plotra_rollback_version",
      "回滚到指定阶段版本。",
      {projectID(),
       strParam("stage", "阶段名称", true),
       intParam("version_number", "目标版本号", true, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "version_number"});
        if (!n) return n.error();
        return c.RollbackVersion((*n)[0], asString(field(p, "stage")), (*n)[1]);
      }});
  // 32
  specs.push_back(toolSpec{
      "plotra_generate_synopsis",
      "生成 synopsis。",
      {projectID(),
       arrParam("event_card_sequence", "事件卡顺序数组", false, stringArrayItems()),
       arrParam("avoid_elements", "需要规避的元素数组", false, stringArrayItems())},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.GenerateSynopsis((*n)[0], asStringSlice(field(p, "event_card_sequence")),
                                  asStringSlice(field(p, "avoid_elements")));
      }});
  // 33
  specs.push_back(toolSpec{
      "plotra_generate_outline",
      "生成 outline。",
      {projectID(),
       intParam("base_synopsis_version_number", "基础 synopsis 版本号", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.GenerateOutline((*n)[0], optIntPtr(p, "base_synopsis_version_number"));
      }});
  // 34
  specs.push_back(toolSpec{
      "plotra_generate_detail",
      "生成 detail。",
      {projectID(),
       intParam("base_outline_version_number", "基础 outline 版本号", false, std::nullopt),
       intParam("event_card_version_number", "事件卡版本号", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id"});
        if (!n) return n.error();
        return c.GenerateDetail((*n)[0], optIntPtr(p, "base_outline_version_number"),
                                optIntPtr(p, "event_card_version_number"));
      }});
  // 35
  specs.push_back(toolSpec{
      "plotra_generate_script",
      "生成 script。",
      {projectID(),
       intParam("detail_version_number", "detail 版本号", true, std::nullopt),
       numParam("episode_duration_minutes", "单集时长（分钟）", false)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "detail_version_number"});
        if (!n) return n.error();
        return c.GenerateScript((*n)[0], (*n)[1], optFloatPtr(p, "episode_duration_minutes"));
      }});
  // 36
  specs.push_back(toolSpec{
      "plotra_manual_synopsis",
      "手工提交 synopsis。",
      {projectID(),
       baseVersionNumber(),
       strParam("story_outline", "剧情概要", true),
       arrParam("character_profiles", "角色画像数组", true, objectArrayItems()),
       arrParam("scenes", "场景数组", false, stringArrayItems())},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number"});
        if (!n) return n.error();
        return c.ManualSynopsis((*n)[0], (*n)[1], asString(field(p, "story_outline")),
                               asMapSlice(field(p, "character_profiles")),
                               asStringSlice(field(p, "scenes")));
      }});
  // 37
  specs.push_back(toolSpec{
      "plotra_manual_outline",
      "手工提交 outline。",
      {projectID(),
       baseVersionNumber(),
       arrParam("story_outline_modules", "剧情模块数组", true, objectArrayItems())},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number"});
        if (!n) return n.error();
        return c.ManualOutline((*n)[0], (*n)[1], asMapSlice(field(p, "story_outline_modules")));
      }});
  // 38
  specs.push_back(toolSpec{
      "plotra_manual_outline_module",
      "手工编辑 outline 指定版本的单个模块。",
      {projectID(),
       baseVersionNumber(),
       moduleNum(),
       intParam("episode_count", "集数", false, std::nullopt),
       strParam("key_conflict", "核心冲突", false),
       strParam("content", "模块内容", false),
       arrParam("assigned_events", "分配的事件数组", false, stringArrayItems()),
       strParam("ending_hook", "结尾钩子", false)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number", "module_num"});
        if (!n) return n.error();
        const json::Object fields = outlineModuleFields(p);
        return c.ManualOutlineModule((*n)[0], (*n)[1], (*n)[2], &fields);
      }});
  // 39
  specs.push_back(toolSpec{
      "plotra_manual_outline_modules",
      "批量编辑 outline 指定版本的多个模块（单次请求）。每个模块须包含 module_num，可选 episode_count / key_conflict / content / assigned_events / ending_hook。",
      {projectID(),
       baseVersionNumber(),
       arrParam("modules", "模块补丁数组，每项须含 module_num", true, objectArrayItems())},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number"});
        if (!n) return n.error();
        return c.ManualOutlineModules((*n)[0], (*n)[1], asMapSlice(field(p, "modules")));
      }});
  // 40
  specs.push_back(toolSpec{
      "plotra_manual_detail",
      "手工提交 detail。",
      {projectID(),
       baseVersionNumber(),
       objParam("episode", "单集 detail 内容", true)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number"});
        if (!n) return n.error();
        const json::Object* episode = objectField(p, "episode");
        if (episode == nullptr) return Error("缺少参数: episode");
        return c.ManualDetail((*n)[0], (*n)[1], episode);
      }});
  // 41
  specs.push_back(toolSpec{
      "plotra_manual_detail_episode",
      "手工编辑 detail 指定版本的单集。",
      {projectID(),
       baseVersionNumber(),
       episodeNumber(),
       objParam("episode", "单集 detail 内容", false)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number", "episode_number"});
        if (!n) return n.error();
        return c.ManualDetailEpisode((*n)[0], (*n)[1], (*n)[2], objectField(p, "episode"));
      }});
  // 42
  specs.push_back(toolSpec{
      "plotra_manual_script",
      "手工提交 script。",
      {projectID(),
       baseVersionNumber(),
       objParam("episode", "单集 script 内容", true)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number"});
        if (!n) return n.error();
        const json::Object* episode = objectField(p, "episode");
        if (episode == nullptr) return Error("缺少参数: episode");
        return c.ManualScript((*n)[0], (*n)[1], episode);
      }});
  // 43
  specs.push_back(toolSpec{
      "plotra_manual_script_episode",
      "手工编辑 script 指定版本的单集。",
      {projectID(),
       baseVersionNumber(),
       episodeNumber(),
       objParam("episode", "单集 script 内容", false)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"project_id", "base_version_number", "episode_number"});
        if (!n) return n.error();
        return c.ManualScriptEpisode((*n)[0], (*n)[1], (*n)[2], objectField(p, "episode"));
      }});
  // 44
  specs.push_back(toolSpec{
      "plotra_stop_script_generation",
      "停止 script 生成任务。",
      {versionID()},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"version_id"});
        if (!n) return n.error();
        return c.StopScriptGeneration((*n)[0]);
      }});
  // 45
  specs.push_back(toolSpec{
      "plotra_resume_script_generation",
      "恢复 script 生成任务。",
      {versionID(),
       boolParam("create_new_version", "是否新建版本继续生成", false, json::Value(false)),
       intParam("start_episode", "从第几集开始", false, std::nullopt)},
      [](const AgentClient& c, const json::Object& p) -> Result<json::Document> {
        auto n = requireInts(p, {"version_id"});
        if (!n) return n.error();
        return c.ResumeScriptGeneration((*n)[0], optBool(p, "create_new_version", false),
                                        optIntPtr(p, "start_episode"));
      }});
  return specs;
}

}  // namespace ovrin::plotra
