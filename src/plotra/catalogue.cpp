// The catalogue rows, their parameter constructors and the log query.
//
// A row states each fact once: its name, description and parameters, and its call of the client.
// The integers a row requires are not listed again for the call: they are the row's required
// "integer" parameters, read in declared order and handed to the call as its leading arguments,
// so a call that expects a different number of them is refused the moment the table is built.
#include "plotra/catalogue.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <type_traits>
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

using Answer = Result<json::Document>;
using Client = const AgentClient&;
using Payload = const json::Object&;

// ---- Row assembly ------------------------------------------------------------------------------

// The number of integers a row's call takes: all its arguments for a client operation, those after
// the client and the payload for a function or lambda.
template <class... Ints>
constexpr size_t CountInts() {
  static_assert((std::is_same_v<Ints, int64_t> && ...),
                "a row's call takes its required integers, and only those, as int64_t");
  return sizeof...(Ints);
}
template <class T>
struct CallShape;
template <class... Ints>
struct CallShape<Answer (AgentClient::*)(Ints...) const> {
  static constexpr size_t kInts = CountInts<Ints...>();
};
template <class... Ints>
struct CallShape<Answer (*)(Client, Payload, Ints...)> {
  static constexpr size_t kInts = CountInts<Ints...>();
};
template <class F, class... Ints>
struct CallShape<Answer (F::*)(Client, Payload, Ints...) const> {
  static constexpr size_t kInts = CountInts<Ints...>();
};
template <class Call>
constexpr size_t IntsOf() {
  if constexpr (std::is_member_function_pointer_v<Call> || std::is_pointer_v<Call>) {
    return CallShape<Call>::kInts;
  } else {
    return CallShape<decltype(&Call::operator())>::kInts;
  }
}

// The names of the row's required integer parameters, in declared order.
std::vector<std::string> requiredInts(const std::vector<ToolParam>& params) {
  std::vector<std::string> keys;
  for (const ToolParam& p : params) {
    if (p.Required && p.Type == "integer") keys.push_back(p.Name);
  }
  return keys;
}

// One row. `call` is either a client operation taking exactly the required integers, or a
// function or lambda (client, payload, required integers...). The first required integer that is
// missing or not an integer ends the call with requireInt's error before the client is called.
template <class Call>
toolSpec tool(std::string name, pluginsdk::ToolInfo info, std::string description,
              std::vector<ToolParam> params, Call call) {
  constexpr size_t kInts = IntsOf<Call>();
  std::vector<std::string> keys = requiredInts(params);
  // The table is fixed: a mismatch is a mistake in this file, and every test that builds the
  // plugin stops on it with the row's name rather than letting the tool fail for its users.
  if (keys.size() != kInts) {
    std::fprintf(stderr,
                 "catalogue row %s: its call takes %zu integers, its parameters require %zu\n",
                 name.c_str(), kInts, keys.size());
    std::abort();
  }
  toolInvoker invoke = [keys = std::move(keys), call](Client c, Payload p) -> Answer {
    std::array<int64_t, kInts> n{};
    for (size_t i = 0; i < kInts; ++i) {
      auto v = requireInt(p, keys[i]);
      if (!v) return v.error();
      n[i] = *v;
    }
    return std::apply(
        [&](auto... ints) -> Answer {
          if constexpr (std::is_member_function_pointer_v<Call>) {
            return (c.*call)(ints...);
          } else {
            return call(c, p, ints...);
          }
        },
        n);
  };
  return toolSpec{std::move(name), std::move(description), std::move(params), std::move(invoke),
                  std::move(info)};
}

// ---- Payload readers ---------------------------------------------------------------------------

// The payload's value under `key`; null when absent.
const json::Value& field(Payload payload, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = json::FindExact(payload, key);
  return v != nullptr ? *v : kNull;
}

std::string text(Payload p, std::string_view key) { return asString(field(p, key)); }
// Lists read where they lie in the payload (which outlives the operation's call), not copied.
std::optional<TextList> texts(Payload p, std::string_view key) {
  const json::Value& v = field(p, key);
  if (!v.is_array()) return std::nullopt;
  return TextList::Elements(v);
}
std::optional<ObjectList> objects(Payload p, std::string_view key) {
  const json::Value& v = field(p, key);
  if (!v.is_array()) return std::nullopt;
  return ObjectList::Elements(v);
}

// The payload's object under `key`, or nullptr when it is absent or not an object.
const json::Object* objectField(Payload payload, std::string_view key) {
  const json::Value& v = field(payload, key);
  return v.is_object() ? &v.get_ref<const json::Object&>() : nullptr;
}

// The module patch of plotra_manual_outline_module: only what the payload gives.
json::Object outlineModuleFields(Payload p) {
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

// ---- What a row does to the service ----------------------------------------------------------
//
// The hints a client reads before it calls a tool: whether to ask first (destructive), whether it
// may call again after a lost answer (idempotent). Every row reaches only the one service its
// configuration names, a closed world, whatever the generation inside it does.

using pluginsdk::ToolAnnotations;

// Reads change nothing, so a second one changes nothing either.
constexpr ToolAnnotations kRead{true, false, true, false};
// Each call adds something new (a project, a version, a generation run that spends quota):
// nothing that was there is lost, but a second call adds a second one.
constexpr ToolAnnotations kCreates{false, false, false, false};
// Sets a state; the same call again leaves the same state. Tag selection replaces the selection
// with the one given.
constexpr ToolAnnotations kSets{false, false, true, false};
// Stopping a running script generation halts it and keeps what it has written, which resume
// continues: a pause, not a loss, so a client need not warn; stopping it again changes nothing.
constexpr ToolAnnotations kStops{false, false, true, false};
// A manual edit puts the caller's text in place of the service's current work: a client should
// ask first; sent twice it makes two versions.
constexpr ToolAnnotations kEdits{false, true, false, false};
// A rollback makes an older version current again, setting aside what came after it; rolled
// back to the same version again, nothing more changes.
constexpr ToolAnnotations kRollsBack{false, true, true, false};

// ---- Shared parameters -------------------------------------------------------------------------

// Each call makes a new record.
ToolParam required(std::string name, std::string description) {
  return intParam(std::move(name), std::move(description), true, std::nullopt);
}
ToolParam optionalInt(std::string name, std::string description) {
  return intParam(std::move(name), std::move(description), false, std::nullopt);
}
ToolParam projectID() { return required("project_id", "项目 ID"); }
ToolParam versionNumber() { return required("version_number", "版本号"); }
ToolParam baseVersionNumber() { return required("base_version_number", "基础版本号"); }
ToolParam episodeNumber() { return required("episode_number", "集号"); }
ToolParam moduleNum() { return required("module_num", "模块编号"); }
ToolParam versionID() { return required("version_id", "脚本版本 ID"); }
ToolParam pageParam(std::optional<json::Value> def) {
  return intParam("page", "页码", false, std::move(def));
}
ToolParam pageSizeParam(std::optional<json::Value> def) {
  return intParam("page_size", "每页条数", false, std::move(def));
}

constexpr int64_t kProjectsPage = 1;
constexpr int64_t kProjectsPageSize = 10;
constexpr int64_t kLogPage = 1;
constexpr int64_t kLogPageSize = 20;

// The two log tools differ only in the kind of entry they filter by (the fifth parameter).
std::vector<ToolParam> logParams(std::string kind, std::string kindDescription) {
  return {pageParam(json::Value(kLogPage)),
          pageSizeParam(json::Value(kLogPageSize)),
          optionalInt("start_time", "起始时间戳（秒）"),
          optionalInt("end_time", "结束时间戳（秒）"),
          strParam(std::move(kind), std::move(kindDescription), false),
          strParam("event_type", "事件类型", false),
          strParam("resource_type", "资源类型", false),
          strParam("status", "状态", false),
          optionalInt("user_id", "用户 ID")};
}

// plotra_manual_detail and plotra_manual_script: the episode must be an object.
template <Answer (AgentClient::*Submit)(int64_t, int64_t, const json::Object*) const>
Answer submitEpisode(Client c, Payload p, int64_t project, int64_t base) {
  const json::Object* episode = objectField(p, "episode");
  if (episode == nullptr) return Error("缺少参数: episode");
  return (c.*Submit)(project, base, episode);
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
  using C = AgentClient;
  return {
      tool("plotra_system_overview", {"系统总览", kRead}, "获取 Plotra 系统总览。", {},
           &C::SystemOverview),
      tool("plotra_list_projects", {"项目列表", kRead}, "分页查询项目列表，可按关键词搜索。",
           {pageParam(json::Value(kProjectsPage)), pageSizeParam(json::Value(kProjectsPageSize)),
            strParam("search", "搜索关键词", false)},
           [](Client c, Payload p) {
             // Zero means "not given" here, as it does to the service.
             int64_t page = asInt(field(p, "page")).value_or(0);
             if (page == 0) page = kProjectsPage;
             int64_t pageSize = asInt(field(p, "page_size")).value_or(0);
             if (pageSize == 0) pageSize = kProjectsPageSize;
             return c.ListProjects(page, pageSize, text(p, "search"));
           }),
      tool("plotra_project_status", {"项目状态", kRead}, "获取项目当前状态。", {projectID()},
           &C::ProjectStatus),
      tool("plotra_pipeline_status", {"流水线状态", kRead}, "获取项目流水线状态。", {projectID()},
           &C::PipelineStatus),
      tool("plotra_project_versions", {"项目版本", kRead}, "获取项目各阶段版本列表。",
           {projectID()}, &C::ProjectVersions),
      tool("plotra_version_diff", {"版本对比", kRead}, "比较同一阶段两个版本的差异。",
           {projectID(),
            strParam("stage", "阶段名称，如 synopsis / outline / detail / script", true),
            required("from_version", "起始版本号"), required("to_version", "目标版本号")},
           [](Client c, Payload p, int64_t project, int64_t from, int64_t to) {
             return c.VersionDiff(project, text(p, "stage"), from, to);
           }),
      tool("plotra_project_snapshot", {"项目快照", kRead}, "获取项目快照。", {projectID()},
           &C::ProjectSnapshot),
      tool("plotra_list_synopsis_versions", {"synopsis 版本列表", kRead},
           "获取项目 synopsis 版本列表。", {projectID()}, &C::ListSynopsisVersions),
      tool("plotra_synopsis_version", {"synopsis 版本详情", kRead}, "获取 synopsis 指定版本详情。",
           {projectID(), versionNumber()}, &C::SynopsisVersion),
      tool("plotra_synopsis_version_character_count", {"synopsis 角色数量", kRead},
           "获取 synopsis 指定版本的角色数量。", {projectID(), versionNumber()},
           &C::SynopsisVersionCharacterCount),
      tool("plotra_synopsis_version_character", {"synopsis 角色详情", kRead},
           "获取 synopsis 指定版本的某个角色详情。",
           {projectID(), versionNumber(), required("character_order", "角色序号")},
           &C::SynopsisVersionCharacter),
      tool("plotra_list_outline_versions", {"outline 版本列表", kRead},
           "获取项目 outline 版本列表。", {projectID()}, &C::ListOutlineVersions),
      tool("plotra_outline_version", {"outline 版本详情", kRead}, "获取 outline 指定版本详情。",
           {projectID(), versionNumber()}, &C::OutlineVersion),
      tool("plotra_outline_version_module_count", {"outline 模块数量", kRead},
           "获取 outline 指定版本的模块数量。", {projectID(), versionNumber()},
           &C::OutlineVersionModuleCount),
      tool("plotra_outline_version_module", {"outline 模块详情", kRead},
           "获取 outline 指定版本的某个模块详情。", {projectID(), versionNumber(), moduleNum()},
           &C::OutlineVersionModule),
      tool("plotra_list_detail_versions", {"detail 版本列表", kRead}, "获取项目 detail 版本列表。",
           {projectID()}, &C::ListDetailVersions),
      tool("plotra_detail_version", {"detail 版本详情", kRead},
           "获取 detail 指定版本详情（支持分页）。",
           {projectID(), versionNumber(), pageParam(std::nullopt), pageSizeParam(std::nullopt)},
           [](Client c, Payload p, int64_t project, int64_t version) {
             return c.DetailVersion(project, version, optIntPtr(p, "page"),
                                    optIntPtr(p, "page_size"));
           }),
      tool("plotra_detail_version_episode_count", {"detail 集数", kRead},
           "获取 detail 指定版本的集数。", {projectID(), versionNumber()},
           &C::DetailVersionEpisodeCount),
      tool("plotra_detail_version_episode", {"detail 单集详情", kRead},
           "获取 detail 指定版本的某一集详情。", {projectID(), versionNumber(), episodeNumber()},
           &C::DetailVersionEpisode),
      tool("plotra_list_script_versions", {"script 版本列表", kRead}, "获取项目 script 版本列表。",
           {projectID()}, &C::ListScriptVersions),
      tool("plotra_script_version", {"script 版本详情", kRead},
           "获取 script 指定版本详情（支持分页）。",
           {projectID(), versionNumber(), pageParam(std::nullopt), pageSizeParam(std::nullopt)},
           [](Client c, Payload p, int64_t project, int64_t version) {
             return c.ScriptVersion(project, version, optIntPtr(p, "page"),
                                    optIntPtr(p, "page_size"));
           }),
      tool("plotra_script_version_episode_count", {"script 集数", kRead},
           "获取 script 指定版本的集数。", {projectID(), versionNumber()},
           &C::ScriptVersionEpisodeCount),
      tool("plotra_script_version_episode", {"script 单集详情", kRead},
           "获取 script 指定版本的某一集详情。", {projectID(), versionNumber(), episodeNumber()},
           &C::ScriptVersionEpisode),
      tool("plotra_current_quotas", {"当前额度", kRead}, "获取当前额度使用情况。", {},
           &C::CurrentQuotas),
      tool("plotra_active_generation_tasks", {"活跃生成任务", kRead}, "获取当前活跃的生成任务。",
           {}, &C::ActiveGenerationTasks),
      tool("plotra_generation_logs", {"生成日志", kRead}, "分页查询生成日志。",
           logParams("generation_type", "生成类型"),
           [](Client c, Payload p) {
             return c.GenerationLogs(logQuery(p, kLogPage, kLogPageSize));
           }),
      tool("plotra_action_logs", {"操作日志", kRead}, "分页查询操作日志。",
           logParams("action_type", "操作类型"),
           [](Client c, Payload p) { return c.ActionLogs(logQuery(p, kLogPage, kLogPageSize)); }),
      tool("plotra_create_project", {"创建项目", kCreates}, "创建新的短剧项目。",
           {strParam("project_name", "项目名称", true),
            strParam("user_inspiration", "用户灵感或创意描述", true),
            required("episode_count", "集数"), strParam("hotspot", "热点关键词", false),
            arrParam("scenes", "场景数组", false, stringArrayItems()),
            arrParam("avoid_elements", "需要规避的元素数组", false, stringArrayItems())},
           [](Client c, Payload p, int64_t episodes) {
             return c.CreateProject(text(p, "project_name"), text(p, "user_inspiration"), episodes,
                                    text(p, "hotspot"), texts(p, "scenes"),
                                    texts(p, "avoid_elements"));
           }),
      tool("plotra_select_project_tags", {"选择项目标签", kSets}, "为项目选择标签。",
           {projectID(), arrParam("selected_tags", "标签对象数组", true, objectArrayItems())},
           [](Client c, Payload p, int64_t project) {
             return c.SelectProjectTags(project, objects(p, "selected_tags"));
           }),
      tool("plotra_pipeline_run", {"运行流水线", kCreates}, "启动项目流水线或指定阶段。",
           {projectID(), strParam("stage", "指定阶段，不传则跑完整流水线", false),
            optionalInt("detail_version_number", "detail 阶段版本号")},
           [](Client c, Payload p, int64_t project) {
             std::optional<std::string> stage;
             const std::string given = text(p, "stage");  // owns what the trimmed view sees
             if (auto s = TrimSpace(given); !s.empty()) stage = std::string(s);
             return c.PipelineRun(project, stage, optIntPtr(p, "detail_version_number"));
           }),
      tool("plotra_rollback_version", {"回滚版本", kRollsBack}, "回滚到指定阶段版本。",
           {projectID(), strParam("stage", "阶段名称", true),
            required("version_number", "目标版本号")},
           [](Client c, Payload p, int64_t project, int64_t version) {
             return c.RollbackVersion(project, text(p, "stage"), version);
           }),
      tool("plotra_generate_synopsis", {"生成 synopsis", kCreates}, "生成 synopsis。",
           {projectID(),
            arrParam("event_card_sequence", "事件卡顺序数组", false, stringArrayItems()),
            arrParam("avoid_elements", "需要规避的元素数组", false, stringArrayItems())},
           [](Client c, Payload p, int64_t project) {
             return c.GenerateSynopsis(project, texts(p, "event_card_sequence"),
                                       texts(p, "avoid_elements"));
           }),
      tool("plotra_generate_outline", {"生成 outline", kCreates}, "生成 outline。",
           {projectID(), optionalInt("base_synopsis_version_number", "基础 synopsis 版本号")},
           [](Client c, Payload p, int64_t project) {
             return c.GenerateOutline(project, optIntPtr(p, "base_synopsis_version_number"));
           }),
      tool("plotra_generate_detail", {"生成 detail", kCreates}, "生成 detail。",
           {projectID(), optionalInt("base_outline_version_number", "基础 outline 版本号"),
            optionalInt("event_card_version_number", "事件卡版本号")},
           [](Client c, Payload p, int64_t project) {
             return c.GenerateDetail(project, optIntPtr(p, "base_outline_version_number"),
                                     optIntPtr(p, "event_card_version_number"));
           }),
      tool("plotra_generate_script", {"生成 script", kCreates}, "生成 script。",
           {projectID(), required("detail_version_number", "detail 版本号"),
            numParam("episode_duration_minutes", "单集时长（分钟）", false)},
           [](Client c, Payload p, int64_t project, int64_t detail) {
             return c.GenerateScript(project, detail, optFloatPtr(p, "episode_duration_minutes"));
           }),
      tool("plotra_manual_synopsis", {"手工提交 synopsis", kEdits}, "手工提交 synopsis。",
           {projectID(), baseVersionNumber(), strParam("story_outline", "剧情概要", true),
            arrParam("character_profiles", "角色画像数组", true, objectArrayItems()),
            arrParam("scenes", "场景数组", false, stringArrayItems())},
           [](Client c, Payload p, int64_t project, int64_t base) {
             return c.ManualSynopsis(project, base, text(p, "story_outline"),
                                     objects(p, "character_profiles"), texts(p, "scenes"));
           }),
      tool("plotra_manual_outline", {"手工提交 outline", kEdits}, "手工提交 outline。",
           {projectID(), baseVersionNumber(),
            arrParam("story_outline_modules", "剧情模块数组", true, objectArrayItems())},
           [](Client c, Payload p, int64_t project, int64_t base) {
             return c.ManualOutline(project, base, objects(p, "story_outline_modules"));
           }),
      tool("plotra_manual_outline_module", {"手工编辑 outline 模块", kEdits},
           "手工编辑 outline 指定版本的单个模块。",
           {projectID(), baseVersionNumber(), moduleNum(), optionalInt("episode_count", "集数"),
            strParam("key_conflict", "核心冲突", false), strParam("content", "模块内容", false),
            arrParam("assigned_events", "分配的事件数组", false, stringArrayItems()),
            strParam("ending_hook", "结尾钩子", false)},
           [](Client c, Payload p, int64_t project, int64_t base, int64_t module) {
             const json::Object fields = outlineModuleFields(p);
             return c.ManualOutlineModule(project, base, module, &fields);
           }),
      tool("plotra_manual_outline_modules", {"批量编辑 outline 模块", kEdits},
           "批量编辑 outline 指定版本的多个模块（单次请求）。每个模块须包含 module_num，可选 "
           "episode_count / key_conflict / content / assigned_events / ending_hook。",
           {projectID(), baseVersionNumber(),
            arrParam("modules", "模块补丁数组，每项须含 module_num", true, objectArrayItems())},
           [](Client c, Payload p, int64_t project, int64_t base) {
             return c.ManualOutlineModules(project, base, objects(p, "modules"));
           }),
      tool("plotra_manual_detail", {"手工提交 detail", kEdits}, "手工提交 detail。",
           {projectID(), baseVersionNumber(), objParam("episode", "单集 detail 内容", true)},
           &submitEpisode<&C::ManualDetail>),
      tool("plotra_manual_detail_episode", {"手工编辑 detail 单集", kEdits},
           "手工编辑 detail 指定版本的单集。",
           {projectID(), baseVersionNumber(), episodeNumber(),
            objParam("episode", "单集 detail 内容", false)},
           [](Client c, Payload p, int64_t project, int64_t base, int64_t episode) {
             return c.ManualDetailEpisode(project, base, episode, objectField(p, "episode"));
           }),
      tool("plotra_manual_script", {"手工提交 script", kEdits}, "手工提交 script。",
           {projectID(), baseVersionNumber(), objParam("episode", "单集 script 内容", true)},
           &submitEpisode<&C::ManualScript>),
      tool("plotra_manual_script_episode", {"手工编辑 script 单集", kEdits},
           "手工编辑 script 指定版本的单集。",
           {projectID(), baseVersionNumber(), episodeNumber(),
            objParam("episode", "单集 script 内容", false)},
           [](Client c, Payload p, int64_t project, int64_t base, int64_t episode) {
             return c.ManualScriptEpisode(project, base, episode, objectField(p, "episode"));
           }),
      // Stop and resume: a stop halts the generation and keeps what it wrote (not destructive;
      // stopping a stopped one changes nothing), and a resume starts generating again, which
      // spends quota and, with create_new_version, makes another version each time (additive,
      // not idempotent).
      tool("plotra_stop_script_generation", {"停止 script 生成", kStops}, "停止 script 生成任务。",
           {versionID()}, &C::StopScriptGeneration),
      tool("plotra_resume_script_generation", {"恢复 script 生成", kCreates},
           "恢复 script 生成任务。",
           {versionID(),
            boolParam("create_new_version", "是否新建版本继续生成", false, json::Value(false)),
            optionalInt("start_episode", "从第几集开始")},
           [](Client c, Payload p, int64_t version) {
             return c.ResumeScriptGeneration(version, optBool(p, "create_new_version", false),
                                             optIntPtr(p, "start_episode"));
           }),
  };
}

}  // namespace ovrin::plotra
