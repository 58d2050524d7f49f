// The plugin program end to end: handshake, registration, every catalogue row against the
// stand-in service, result shaping, configuration changes during a call, and exit statuses.
#include <fstream>
#include <future>
#include <sstream>
#include <set>

#include "e2e_fixture.h"
#include "pluginbus/framing.h"
#include "plotra/plugin.h"
#include "pluginsdk/base.h"
#include "plotra_tools.h"

namespace ovrin::plotra::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The catalogue tools in the order the plugin registers them after plotra_set_token. The
// registration test compares this list element by element, and the row test checks that kRows
// covers exactly this set, so a tool added to the plugin must be added here in its registration
// position.
const std::vector<std::string> kCatalogueNames = {
    "plotra_system_overview", "plotra_list_projects", "plotra_project_status",
    "plotra_pipeline_status", "plotra_project_versions", "plotra_version_diff",
    "plotra_project_snapshot", "plotra_list_synopsis_versions", "plotra_synopsis_version",
    "plotra_synopsis_version_character_count", "plotra_synopsis_version_character",
    "plotra_list_outline_versions", "plotra_outline_version", "plotra_outline_version_module_count",
    "plotra_outline_version_module", "plotra_list_detail_versions", "plotra_detail_version",
    "plotra_detail_version_episode_count", "plotra_detail_version_episode",
    "plotra_list_script_versions", "plotra_script_version", "plotra_script_version_episode_count",
    "plotra_script_version_episode", "plotra_current_quotas", "plotra_active_generation_tasks",
    "plotra_generation_logs", "plotra_action_logs", "plotra_create_project",
    "plotra_select_project_tags", "plotra_pipeline_run", "plotra_rollback_version",
    "plotra_generate_synopsis", "plotra_generate_outline", "plotra_generate_detail",
    "plotra_generate_script", "plotra_manual_synopsis", "plotra_manual_outline",
    "plotra_manual_outline_module", "plotra_manual_outline_modules", "plotra_manual_detail",
    "plotra_manual_detail_episode", "plotra_manual_script", "plotra_manual_script_episode",
    "plotra_stop_script_generation", "plotra_resume_script_generation"};

// ---- Handshake and registration ------------------------------------------------------------------

TEST_F(PluginE2ETest, HandshakeAsksForTheFiveCapabilities) {
  // The plugin speaks first: the hello request is already waiting before any Load, and the whole
  // frame is compared, so a change in member order, the capability list or the meta member fails
  // here.
  auto hello = host_->WaitForRequest("system.hello");
  ASSERT_TRUE(hello.has_value());
  // Compared as raw text rather than as parsed values, because the host sees these bytes; the id
  // is taken from the parsed request and spliced in, since it is not fixed.
  EXPECT_EQ(host_->RawFrame(hello->ID, "REQUEST"),
            R"({"jsonrpc":"2.0","id":")" + hello->ID +
                R"(","kind":"REQUEST","method":"system.hello","params":{"plugin_id":"plotra",)"
                R"("name":"plotra","protocol_version":1,"caps_want":["tool.register",)"
                R"("tool.unregister","plugin.config.update","system.log","system.ping"]},)"
                R"("flags":{},"meta":{"plugin_id":"plotra"}})");
}

// Registration must reach the host before the load reply; the failure message below states that
// order, and the wait after the reply is only one second.
TEST_F(PluginE2ETest, LoadRegistersEveryToolInOrderBeforeReplying) {
  Envelope reply = Load(Config());
  ASSERT_EQ(reply.Kind, "RESPONSE");

  auto reg = host_->WaitForRequest("tool.register", 0, 1s);
  ASSERT_TRUE(reg.has_value()) << "registered before the load reply";
  // Params holds the frame's payload; PayloadValue turns it into a tree so the definitions can be
  // read in their sent order.
  const json::Value params = *pluginbus::PayloadValue(*reg->Params);
  std::vector<std::string> names;
  // Only the name of each definition is taken here; the definitions' full bytes are checked
  // further down.
  for (const auto& t : params["tools"]) names.push_back(t["name"].get<std::string>());
  // The token tool precedes every catalogue row; its own description tells callers to use it
  // before any other Plotra tool.
  std::vector<std::string> want = {"plotra_set_token"};
  want.insert(want.end(), kCatalogueNames.begin(), kCatalogueNames.end());
  EXPECT_THAT(names, ElementsAreArray(want));

  // A few definitions byte for byte, as the host receives them (declared member order, defaults,
  // items, no parameters member for a tool without parameters).
  const std::string frame = host_->RawFrame(reg->ID, "REQUEST").value_or("");
  // Each definition is searched for as a substring of the raw frame, so spacing, member order and
  // the Chinese descriptions must match exactly. Together they cover a tool without parameters,
  // required-only parameters, integer defaults, array items, an object parameter and a boolean
  // default.
  for (const char* def : {
           R"({"name":"plotra_set_token","description":"设置或更新 Plotra Agent Token，并持久化到插件配置。首次使用 Plotra 相关工具前，应先调用此工具。","parameters":[{"name":"token","type":"string","description":"Plotra Agent Token","required":true},{"name":"base_url","type":"string","description":"Plotra Backend 地址","required":false},{"name":"source","type":"string","description":"X-Agent-Source","required":false},{"name":"operator","type":"string","description":"X-Agent-Operator","required":false},{"name":"timeout","type":"integer","description":"HTTP 超时时间（秒）","required":false}]})",
           R"({"name":"plotra_system_overview","description":"获取 Plotra 系统总览。"})",
           R"({"name":"plotra_list_projects","description":"分页查询项目列表，可按关键词搜索。","parameters":[{"name":"page","type":"integer","description":"页码","required":false,"default":1},{"name":"page_size","type":"integer","description":"每页条数","required":false,"default":10},{"name":"search","type":"string","description":"搜索关键词","required":false}]})",
           R"({"name":"plotra_create_project","description":"创建新的短剧项目。","parameters":[{"name":"project_name","type":"string","description":"项目名称","required":true},{"name":"user_inspiration","type":"string","description":"用户灵感或创意描述","required":true},{"name":"episode_count","type":"integer","description":"集数","required":true},{"name":"hotspot","type":"string","description":"热点关键词","required":false},{"name":"scenes","type":"array","description":"场景数组","required":false,"items":{"type":"string"}},{"name":"avoid_elements","type":"array","description":"需要规避的元素数组","required":false,"items":{"type":"string"}}]})",
           R"({"name":"plotra_manual_detail_episode","description":"手工编辑 detail 指定版本的单集。","parameters":[{"name":"project_id","type":"integer","description":"项目 ID","required":true},{"name":"base_version_number","type":"integer","description":"基础版本号","required":true},{"name":"episode_number","type":"integer","description":"集号","required":true},{"name":"episode","type":"object","description":"单集 detail 内容","required":false}]})",
           R"({"name":"plotra_resume_script_generation","description":"恢复 script 生成任务。","parameters":[{"name":"version_id","type":"integer","description":"脚本版本 ID","required":true},{"name":"create_new_version","type":"boolean","description":"是否新建版本继续生成","required":false,"default":false},{"name":"start_episode","type":"integer","description":"从第几集开始","required":false}]})",
       }) {
    // HasSubstr prints the whole frame on failure, which shows how the sent definition differs.
    EXPECT_THAT(frame, HasSubstr(def));
  }

  // The load reply lists the same tools; no hooks member, since the plugin is no hook plugin.
  const json::Value result = *pluginbus::PayloadValue(*reply.Result);
  // The tool lists are compared as trees, so the load reply must carry the same definitions in the
  // same order as the registration.
  EXPECT_EQ(result["tools"], params["tools"]);
  EXPECT_FALSE(result.contains("hooks")) << result.dump();
}

// A host that grants only what the plugin asks for (the Ovrin host) receives the definitions
// alone, byte for byte as ever: no titles, hints or description of the plugin, which only a host
// that grants the plugin-host extensions hears.
TEST_F(PluginE2ETest, TheOvrinHostReceivesTheRegistrationOfOld) {
  // Load with the default configuration; only the registration frame matters here, not the tools'
  // behaviour.
  Load(Config());
  auto reg = host_->WaitForRequest("tool.register", 0, 1s);
  ASSERT_TRUE(reg.has_value());
  // The expected tools array is written with the same writer and list helper, from a freshly built
  // plugin's GetTools, so this comparison checks the envelope around the definitions rather than
  // each definition again.
  std::string tools;
  json::Writer w(&tools);
  pluginsdk::WriteList(w, NewPlotraPlugin()->GetTools());
  // meta.caps repeats exactly the five capabilities the hello asked for, in the same order, and
  // the frame has nothing after meta.
  EXPECT_EQ(host_->RawFrame(reg->ID, "REQUEST"),
            R"({"jsonrpc":"2.0","id":")" + reg->ID +
                R"(","kind":"REQUEST","method":"tool.register","params":{"tools":)" + tools +
                R"(},"flags":{},"meta":{"plugin_id":"plotra","caps":["tool.register",)"
                R"("tool.unregister","plugin.config.update","system.log","system.ping"]}})");
  // No plugin-host.describe request reaches a host that grants only the asked-for capabilities.
  EXPECT_TRUE(host_->PluginRequests("plugin-host.describe").empty());
}

// Requests for contracts the plugin does not serve still get an answer of kind ERROR within five
// seconds instead of being dropped or left unanswered.
TEST_F(PluginE2ETest, HookAndTransmissionRequestsGetMissingContractErrors) {
  Load(Config());
  for (const char* method : {"hook.execute", "transmission.send"}) {
    auto r = host_->Request(method, json::Value::object(), 5s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Kind, "ERROR") << method;
  }
}

// ---- The catalogue, row by row --------------------------------------------------------------------

struct RowCase {
  // The registered tool name; the result's method member is this name with the plotra_ prefix
  // removed.
  std::string tool;
  std::string args;    // JSON
  std::string method;  // what the service receives
  std::string target;  // path and query
  std::string body;    // exact bytes; "" for GET
};

// Every row at least once; rows whose arguments are shaped by the invoke appear several times.
const RowCase kRows[] = {
    {"plotra_system_overview", "{}", "GET", "/v1/agent/system/overview", ""},
    {"plotra_list_projects", "{}", "GET", "/v1/agent/projects?page=1&page_size=10", ""},
    {"plotra_list_projects", R"({"page":0,"page_size":"0"})", "GET",
     "/v1/agent/projects?page=1&page_size=10", ""},
    {"plotra_list_projects", R"({"page":-2,"page_size":5,"search":"a b"})", "GET",
     "/v1/agent/projects?page=-2&page_size=5&search=a+b", ""},
    {"plotra_project_status", R"({"project_id":7})", "GET", "/v1/agent/projects/7/status", ""},
    {"plotra_pipeline_status", R"({"project_id":" 7 "})", "GET",
     "/v1/agent/projects/7/pipeline/status", ""},
    {"plotra_project_versions", R"({"project_id":7.9})", "GET", "/v1/agent/projects/7/versions",
     ""},
    {"plotra_version_diff", R"({"project_id":7,"stage":"outline","from_version":1,"to_version":"3"})",
     "GET", "/v1/agent/projects/7/versions/outline/diff?from=1&to=3", ""},
    {"plotra_project_snapshot", R"({"project_id":-1})", "GET", "/v1/agent/projects/-1/snapshot",
     ""},
    {"plotra_list_synopsis_versions", R"({"project_id":7})", "GET",
     "/v1/agent/projects/7/synopsis/versions", ""},
    {"plotra_synopsis_version", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/synopsis/versions/2", ""},
    {"plotra_synopsis_version_character_count", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/synopsis/versions/2/characters/count", ""},
    {"plotra_synopsis_version_character",
     R"({"project_id":7,"version_number":2,"character_order":3})", "GET",
     "/v1/agent/projects/7/synopsis/versions/2/characters/3", ""},
    {"plotra_list_outline_versions", R"({"project_id":7})", "GET",
     "/v1/agent/projects/7/outline/versions", ""},
    {"plotra_outline_version", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/outline/versions/2", ""},
    {"plotra_outline_version_module_count", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/outline/versions/2/modules/count", ""},
    {"plotra_outline_version_module", R"({"project_id":7,"version_number":2,"module_num":4})",
     "GET", "/v1/agent/projects/7/outline/versions/2/modules/4", ""},
    {"plotra_list_detail_versions", R"({"project_id":7})", "GET",
     "/v1/agent/projects/7/detail/versions", ""},
    {"plotra_detail_version", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/detail/versions/2", ""},
    {"plotra_detail_version", R"({"project_id":7,"version_number":2,"page_size":5})", "GET",
     "/v1/agent/projects/7/detail/versions/2?page_size=5", ""},
    {"plotra_detail_version_episode_count", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/detail/versions/2/episodes/count", ""},
    {"plotra_detail_version_episode", R"({"project_id":7,"version_number":2,"episode_number":3})",
     "GET", "/v1/agent/projects/7/detail/versions/2/episodes/3", ""},
    {"plotra_list_script_versions", R"({"project_id":7})", "GET",
     "/v1/agent/projects/7/scripts/versions", ""},
    {"plotra_script_version", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/scripts/versions/2", ""},
    {"plotra_script_version", R"({"project_id":7,"version_number":2,"page":1,"page_size":"5"})",
     "GET", "/v1/agent/projects/7/scripts/versions/2?page=1&page_size=5", ""},
    {"plotra_script_version_episode_count", R"({"project_id":7,"version_number":2})", "GET",
     "/v1/agent/projects/7/scripts/versions/2/episodes/count", ""},
    {"plotra_script_version_episode", R"({"project_id":7,"version_number":2,"episode_number":3})",
     "GET", "/v1/agent/projects/7/scripts/versions/2/episodes/3", ""},
    {"plotra_current_quotas", "{}", "GET", "/v1/agent/quotas/current", ""},
    {"plotra_active_generation_tasks", "{}", "GET", "/v1/agent/generation/active", ""},
    {"plotra_generation_logs", "{}", "GET", "/v1/agent/logs/generation?page=1&page_size=20", ""},
    // An empty status counts as missing; action_type is not declared for this tool.
    {"plotra_generation_logs",
     R"({"status":"","user_id":"42","generation_type":"script","start_time":100,"action_type":"x"})",
     "GET",
     "/v1/agent/logs/generation?generation_type=script&page=1&page_size=20&start_time=100&user_id=42",
     ""},
    {"plotra_action_logs",
     R"({"page":3,"page_size":-1,"end_time":"200","action_type":"edit","event_type":"e","resource_type":"r","status":" ok ","generation_type":"g"})",
     "GET",
     "/v1/agent/logs/actions?action_type=edit&end_time=200&event_type=e&page=3&page_size=-1&resource_type=r&status=+ok+",
     ""},
    {"plotra_create_project", R"({"project_name":"P","user_inspiration":"U","episode_count":"10"})",
     "POST", "/v1/agent/projects",
     R"({"avoid_elements":[],"episode_count":10,"hotspot":"","project_name":"P","scenes":[],"user_inspiration":"U"})"},
    {"plotra_create_project",
     R"({"project_name":"P","user_inspiration":"U","episode_count":3,"hotspot":"h","scenes":"a, b,,c","avoid_elements":["<x>"]})",
     "POST", "/v1/agent/projects",
     R"({"avoid_elements":["\u003cx\u003e"],"episode_count":3,"hotspot":"h","project_name":"P","scenes":["a","b","c"],"user_inspiration":"U"})"},
    {"plotra_select_project_tags", R"({"project_id":7,"selected_tags":[{"id":1},2,{"id":3}]})",
     "POST", "/v1/agent/projects/7/tags", R"({"selected_tags":[{"id":1},{"id":3}]})"},
    {"plotra_select_project_tags", R"({"project_id":7,"selected_tags":"[{\"id\":1}]"})", "POST",
     "/v1/agent/projects/7/tags", R"({"selected_tags":[{"id":1}]})"},
    {"plotra_pipeline_run", R"({"project_id":7,"stage":"   "})", "POST",
     "/v1/agent/projects/7/pipeline/run", "{}"},
    {"plotra_pipeline_run", R"({"project_id":7,"stage":" outline ","detail_version_number":2})",
     "POST", "/v1/agent/projects/7/pipeline/run",
     R"({"detail_version_number":2,"stage":"outline"})"},
    {"plotra_rollback_version", R"({"project_id":7,"stage":"outline","version_number":2})", "POST",
     "/v1/agent/projects/7/versions/outline/2/rollback", "{}"},
    {"plotra_generate_synopsis", R"({"project_id":7})", "POST",
     "/v1/agent/projects/7/generation/synopsis", R"({"avoid_elements":[],"event_card_sequence":[]})"},
    {"plotra_generate_synopsis",
     R"({"project_id":7,"event_card_sequence":["e2","e1"],"avoid_elements":"x"})", "POST",
     "/v1/agent/projects/7/generation/synopsis",
     R"({"avoid_elements":["x"],"event_card_sequence":["e2","e1"]})"},
    {"plotra_generate_outline", R"({"project_id":9,"base_synopsis_version_number":2})", "POST",
     "/v1/agent/projects/9/generation/outline?base_synopsis_version_number=2", "{}"},
    {"plotra_generate_outline", R"({"project_id":9})", "POST",
     "/v1/agent/projects/9/generation/outline", "{}"},
    {"plotra_generate_detail", R"({"project_id":7,"base_outline_version_number":4})", "POST",
     "/v1/agent/projects/7/generation/detail",
     R"({"base_outline_version_number":4,"event_card_version_number":null})"},
    {"plotra_generate_script",
     R"({"project_id":7,"detail_version_number":3,"episode_duration_minutes":"1.5"})", "POST",
     "/v1/agent/projects/7/generation/script",
     R"({"detail_version_number":3,"episode_duration_minutes":1.5})"},
    {"plotra_generate_script", R"({"project_id":7,"detail_version_number":3})", "POST",
     "/v1/agent/projects/7/generation/script",
     R"({"detail_version_number":3,"episode_duration_minutes":null})"},
    {"plotra_manual_synopsis",
     R"({"project_id":7,"base_version_number":1,"story_outline":"S","character_profiles":[{"name":"A","relationshipText":"r","age":30},5]})",
     "POST", "/v1/agent/projects/7/manual/synopsis",
     R"({"base_version_number":1,"character_profiles":[{"age":30,"behavior_triggers":"","education":"","experiences":"","gender":"","goal":"","identity":"","name":"A","persona":"","personality":"","relationship":"r","strengths":"","weaknesses":""}],"scenes":[],"story_outline":"S"})"},
    {"plotra_manual_outline",
     R"({"project_id":7,"base_version_number":1,"story_outline_modules":[{"m":1}]})", "POST",
     "/v1/agent/projects/7/manual/outline",
     R"({"base_version_number":1,"story_outline_modules":[{"m":1}]})"},
    {"plotra_manual_outline_module", R"({"project_id":7,"base_version_number":1,"module_num":2})",
     "POST", "/v1/agent/projects/7/manual/outline/versions/1/modules/2", "{}"},
    {"plotra_manual_outline_module",
     R"({"project_id":7,"base_version_number":1,"module_num":2,"assigned_events":"a, b","content":"c","episode_count":"3","key_conflict":5,"ending_hook":null})",
     "POST", "/v1/agent/projects/7/manual/outline/versions/1/modules/2",
     R"({"assigned_events":["a","b"],"content":"c","episode_count":3,"key_conflict":"5"})"},
    {"plotra_manual_outline_modules",
     R"({"project_id":7,"base_version_number":1,"modules":[{"module_num":"2","content":"x"}]})",
     "POST", "/v1/agent/projects/7/manual/outline/versions/1/modules/batch",
     R"({"modules":[{"content":"x","module_num":2}]})"},
    {"plotra_manual_detail",
     R"({"project_id":7,"base_version_number":1,"episode":"{\"episode_number\":1}"})", "POST",
     "/v1/agent/projects/7/manual/detail",
     R"({"base_version_number":1,"episode":{"episode_number":1}})"},
    {"plotra_manual_detail_episode", R"({"project_id":7,"base_version_number":1,"episode_number":3})",
     "POST", "/v1/agent/projects/7/manual/detail/versions/1/episodes/3",
     R"({"episode":{"episode_number":3}})"},
    {"plotra_manual_script", R"({"project_id":7,"base_version_number":1,"episode":{"t":"x"}})",
     "POST", "/v1/agent/projects/7/manual/script", R"({"base_version_number":1,"episode":{"t":"x"}})"},
    {"plotra_manual_script_episode",
     R"({"project_id":7,"base_version_number":1,"episode_number":3,"episode":{"episode_number":"3","x":1}})",
     "POST", "/v1/agent/projects/7/manual/script/versions/1/episodes/3",
     R"({"episode":{"episode_number":3,"x":1}})"},
    {"plotra_stop_script_generation", R"({"version_id":5})", "POST",
     "/v1/agent/generation/script/5/stop", "{}"},
    {"plotra_resume_script_generation", R"({"version_id":5})", "POST",
     "/v1/agent/generation/script/5/resume", R"({"create_new_version":false,"start_episode":null})"},
    {"plotra_resume_script_generation",
     R"({"version_id":5,"create_new_version":"yes","start_episode":"2"})", "POST",
     "/v1/agent/generation/script/5/resume", R"({"create_new_version":true,"start_episode":2})"},
};

// With the default answer each call returns the same shaped result, so only the request the
// service saw differs from row to row. Argument shaping shows in the targets: page 0 and page_size
// "0" fall back to 1 and 10, " 7 " is trimmed to 7, 7.9 becomes 7, and "a b" is sent as a+b.
TEST_F(PluginE2ETest, EveryRowSendsItsRequestAndShapesTheAnswer) {
  Load(Config());
  std::set<std::string> covered;
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // Counting before and after each call, rather than clearing, proves that each call made one
    // request while the seen list keeps growing across rows.
    const size_t before = server_->seen().size();
    const std::string result = Run(c.tool, json::Parse(c.args).value());
    // For example plotra_project_status gives project_status, which the result must carry as its
    // method.
    const std::string method = c.tool.substr(std::string("plotra_").size());
    // The output is the data written with two-space indent, its line feeds and quotes escaped
    // inside the JSON string: {"ok":true} becomes {\n  \"ok\": true\n}.
    EXPECT_EQ(result, R"({"success":true,"output":"{\n  \"ok\": true\n}","data":{"method":")" +
                          method + R"(","result":{"ok":true}}})");
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), before + 1) << "exactly one request per call";
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
    covered.insert(c.tool);
  }
  // The covered set must equal the catalogue, so a tool without a row, or a row naming a tool
  // outside the catalogue, fails here.
  EXPECT_EQ(covered, std::set<std::string>(kCatalogueNames.begin(), kCatalogueNames.end()));

  // The identity headers come from the loaded configuration.
  const auto last = server_->seen().back();
  // Headers are read from the last request only; every row ran under the same loaded
  // configuration.
  EXPECT_EQ(Header(last, "X-Agent-Token"), kToken);
  EXPECT_EQ(Header(last, "X-Agent-Source"), "agent");
  EXPECT_EQ(Header(last, "X-Agent-Operator"), "tester");
}

// Calls refused before anything is sent: coercion, the rows' own checks and the write operations'
// validation.
TEST_F(PluginE2ETest, RefusedCallsSendNothing) {
  Load(Config());
  // Errors come from several layers in differing languages: argument coercion (the Chinese
  // missing-parameter and type messages, and the English invalid integer for "abc"), the rows' own
  // checks, and write validation in English. Module numbers 1 and "1" coerce to the same value,
  // hence the duplicate; the last case is an unprefixed name.
  struct Case {
    std::string tool;
    std::string args;
    std::string error;
  } cases[] = {
      {"plotra_project_status", "{}", "缺少参数: project_id"},
      {"plotra_project_status", R"({"project_id":null})", "缺少参数: project_id"},
      {"plotra_project_status", R"({"project_id":"abc"})", "invalid integer: abc"},
      {"plotra_project_status", R"({"project_id":true})", "project_id 必须是整数"},
      {"plotra_manual_detail", R"({"project_id":7,"base_version_number":1})", "缺少参数: episode"},
      {"plotra_manual_script", R"({"project_id":7,"base_version_number":1,"episode":"[]"})",
       "episode 必须是对象"},
      {"plotra_select_project_tags", R"({"project_id":7,"selected_tags":"a,b"})",
       "selected_tags 必须是 JSON 数组"},
      {"plotra_generate_script",
       R"({"project_id":7,"detail_version_number":1,"episode_duration_minutes":"x"})",
       "episode_duration_minutes 必须是数字"},
      {"plotra_resume_script_generation", R"({"version_id":1,"create_new_version":"maybe"})",
       "create_new_version 必须是布尔值"},
      {"plotra_manual_synopsis",
       R"({"project_id":7,"base_version_number":1,"story_outline":"S","character_profiles":[{"name":"   "}]})",
       "character_profiles must include at least one non-empty name"},
      {"plotra_manual_outline_modules",
       R"({"project_id":7,"base_version_number":1,"modules":[{"module_num":1},{"module_num":"1"}]})",
       "duplicate module_num in modules: 1"},
      {"plotra_manual_detail_episode",
       R"({"project_id":7,"base_version_number":1,"episode_number":3,"episode":{"episode_number":4}})",
       "episode.episode_number must match episode_number path param"},
      {"list_projects", "{}", "unknown tool: list_projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // Each refusal must be byte for byte the SDK's error result built from the message, so the
    // expected text comes from ErrorResult instead of being spelled out.
    EXPECT_EQ(Run(c.tool, json::Parse(c.args).value()),
              pluginsdk::ToJSON(pluginsdk::ErrorResult(c.error)));
  }
  // Checked once after all cases: no refused call, including the unknown tool, reached the
  // service.
  EXPECT_THAT(server_->seen(), IsEmpty());
}

// ---- Result shaping ------------------------------------------------------------------------------

TEST_F(PluginE2ETest, AnswersAreShapedIntoResults) {
  // Shaping rules traced below: absent or null data gives the output 调用成功。 and a null result; 1e21
  // is written back as 1e+21; a refusal's message " gone " is trimmed for the error but kept in
  // the response; a plain-text 500 keeps its body under raw and uses the status line as error;
  // success false fails even under 200; a non-object answer is kept as its raw text.
  Load(Config());
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string result;
  } cases[] = {
      {"members sorted and indented, nested containers",
       {200, R"({"data":{"b":1,"a":[],"c":{"d":[1.5,"x<y",null]}}})"},
       R"({"success":true,"output":"{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {\n    \"d\": [\n      1.5,\n      \"x\\u003cy\",\n      null\n    ]\n  }\n}","data":{"method":"system_overview","result":{"a":[],"b":1,"c":{"d":[1.5,"x\u003cy",null]}}}})"},
      {"no data", {200, R"({"success":true})"},
       R"({"success":true,"output":"调用成功。","data":{"method":"system_overview","result":null}})"},
      {"data null", {200, R"({"data":null})"},
       R"({"success":true,"output":"调用成功。","data":{"method":"system_overview","result":null}})"},
      {"a text", {200, R"({"data":"a\"b"})"},
       R"({"success":true,"output":"\"a\\\"b\"","data":{"method":"system_overview","result":"a\"b"}})"},
      {"a number", {200, R"({"data":1e21})"},
       R"({"success":true,"output":"1e+21","data":{"method":"system_overview","result":1e+21}})"},
      {"404 with message", {404, R"({"success":false,"message":" gone ","code":7})"},
       R"({"success":false,"data":{"response":{"code":7,"message":" gone ","success":false},"status_code":404},"error":"gone"})"},
      {"plain-text 500", {500, "oops", "text/plain"},
       R"({"success":false,"data":{"response":{"raw":"oops"},"status_code":500},"error":"500 Internal Server Error"})"},
      {"success false under 200", {200, R"({"success":false})"},
       R"({"success":false,"data":{"response":{"success":false},"status_code":200},"error":"api returned success=false"})"},
      {"not an object", {200, "[1]"},
       R"({"success":false,"data":{"response":"[1]","status_code":200},"error":"invalid json response"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the canned answer and calls the same tool, so the method member stays
    // system_overview throughout.
    SetAnswer(c.answer);
    EXPECT_EQ(Run("plotra_system_overview"), c.result);
  }
}

TEST_F(PluginE2ETest, NetworkFailureHasStatusZeroAndNullResponse) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // A server is started and destroyed inside this block only to learn a free port; once its
    // scope ends nothing listens on that port.
    LoopbackServer gone([](const httplib::Request&, httplib::Response&) {});
    port = gone.port();
  }
  json::Value config = Config();
  config["base_url"] = "http://127.0.0.1:" + std::to_string(port);
  // A two-second timeout bounds the call in case the connection attempt does not fail at once.
  config["timeout"] = 2;
  Load(config);
  // The reply is parsed rather than compared whole, because the transport's error text is not
  // fixed.
  const json::Value r = json::Parse(Run("plotra_system_overview")).value();
  EXPECT_EQ(r["success"], false);
  EXPECT_THAT(r["error"].get<std::string>(), StartsWith("network error: "));
  // Status 0 and a null response mark a failure before any HTTP answer arrived.
  EXPECT_EQ(r["data"], json::Parse(R"({"response":null,"status_code":0})").value());
}

TEST_F(PluginE2ETest, WithoutTokenNothingIsSentAndCoercionComesFirst) {
  // Not loaded: the configuration is empty.
  EXPECT_EQ(Run("plotra_system_overview"),
            R"({"success":false,"error":"Plotra token 未配置，请先调用 plotra_set_token。"})");
  // Still unloaded, project_status fails on its missing project_id rather than on the token, so
  // arguments are coerced before the token is looked at.
  EXPECT_EQ(Run("plotra_project_status"), R"({"success":false,"error":"缺少参数: project_id"})");
  // Loaded with a blank token.
  Load(Config("   "));
  EXPECT_EQ(Run("plotra_system_overview"),
            R"({"success":false,"error":"Plotra token 未配置，请先调用 plotra_set_token。"})");
  // Neither the unloaded calls nor the blank-token call reached the service.
  EXPECT_THAT(server_->seen(), IsEmpty());
}

// ---- Configuration changes and parallel calls ------------------------------------------------------

TEST_F(PluginE2ETest, ConfigurationChangeDuringACallAppliesFromTheNextCall) {
  Load(Config("old-token-0001"));
  auto gate = std::make_shared<Gate>();
  // The gate holds the answer back after the request has arrived, keeping the first call in flight
  // until it is opened.
  SetAnswer(CannedAnswer{200, R"({"data":1})", "application/json", gate});
  // Run on another thread because it blocks until the gated answer is released.
  auto running = std::async(std::launch::async, [&] { return Run("plotra_system_overview"); });
  // Waiting until the service has seen one request makes the update below land during the call,
  // not before it.
  ASSERT_TRUE(WaitServed(1));

  // The update is answered while the first call is still blocked, so a configuration change does
  // not wait for calls in flight.
  auto update = host_->Request(
      "lifecycle.config.update",
      json::Value{{"new_config", Config("new-token-0002")}}, 10s);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->Kind, "RESPONSE");
  // Only after the update has been answered is the held answer released.
  gate->Open();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // The held call completes normally with the answer it was waiting for.
  EXPECT_EQ(running.get(),
            R"({"success":true,"output":"1","data":{"method":"system_overview","result":1}})");

  // The default answer has no gate, so the second call returns at once.
  SetAnswer(CannedAnswer{});
  Run("plotra_system_overview");
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The first request left with the old token before the update; the second carries the new one,
  // so the change applies from the next call on.
  EXPECT_EQ(Header(seen[0], "X-Agent-Token"), "old-token-0001");
  EXPECT_EQ(Header(seen[1], "X-Agent-Token"), "new-token-0002");
}

TEST_F(PluginE2ETest, CallsRunInParallel) {
  Load(Config());
  auto gate = std::make_shared<Gate>();
  // One shared gate holds back every call's answer until it is opened.
  SetAnswer(CannedAnswer{200, R"({"data":2})", "application/json", gate});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    // Each call runs on its own thread; the lambda uses only the test object, so capturing by
    // reference is enough.
    calls.push_back(std::async(std::launch::async, [&] { return Run("plotra_current_quotas"); }));
  }
  // All four reach the service while every answer is held back.
  EXPECT_TRUE(WaitServed(4));
  // The gate is opened only after all four requests arrived; if calls ran one at a time, the first
  // would stay held and WaitServed(4) would fail.
  gate->Open();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(c.get(),
              R"({"success":true,"output":"2","data":{"method":"current_quotas","result":2}})");
  }
}

// A plugin that is loaded but never called must stay small: libcurl and its dependencies are
// loaded by the first request, not at start.
TEST_F(PluginE2ETest, LibcurlIsLoadedByTheFirstRequestOnly) {
  // Reads the child's memory map under /proc, which is Linux-specific, and reports whether any
  // mapped path contains libcurl.
  auto mapped = [&] {
    std::ifstream maps("/proc/" + std::to_string(child_->pid()) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libcurl") != std::string::npos;
  };
  Load(Config());
  // Load, including registration, has not mapped libcurl yet.
  EXPECT_FALSE(mapped());
  EXPECT_THAT(Run("plotra_current_quotas"), HasSubstr(R"("success":true)"));
  // The first successful request is what maps it.
  EXPECT_TRUE(mapped());
}

// ---- Exit status ---------------------------------------------------------------------------------

TEST_F(PluginE2ETest, UnloadUnregistersTheToolsAndTheProcessStaysUntilTheStreamCloses) {
  Load(Config());
  // lifecycle.unload is sent without params.
  auto r = host_->Request("lifecycle.unload", std::nullopt, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Kind, "RESPONSE");
  // The plugin withdraws its tools by sending tool.unregister to the host.
  auto unreg = host_->WaitForRequest("tool.unregister", 0, 5s);
  ASSERT_TRUE(unreg.has_value());
  const json::Value names = (*pluginbus::PayloadValue(*unreg->Params))["names"];
  // The unregistered names must match the plugin's full tool list, including plotra_set_token.
  EXPECT_EQ(ovrin::testing::ToolNamesOf(names), ovrin::testing::PlotraToolNames());
  // Wait returns no value while the child still runs; unloading alone must not end the process.
  EXPECT_FALSE(child_->Wait(200ms).has_value()) << "exited before the host closed the stream";
  // TearDown closes the stream and expects exit status 0.
}

// A host that answers hello with an error makes the plugin exit with status 1, writing method,
// code and message on one stderr line.
TEST(PluginExitTest, RefusedHandshakeExitsWithOneLineOnStderr) {
  // Run directly, outside the fixture, since the handshake is refused before any load could
  // happen.
  ChildProcess child({kPluginBinary});
  pluginbus::FrameReader reader(child.stream());
  pluginbus::FrameWriter writer(child.stream());
  // The plugin's first frame is its hello request, read before anything is written to it.
  auto hello = reader.ReadEnvelope();
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  ASSERT_EQ(hello->Method, "system.hello");

  // The error reply reuses the hello's id so the plugin takes it as the answer to its request.
  ASSERT_TRUE(writer.WriteEnvelope(pluginbus::NewErrorReply(hello->ID, "DENIED", "no")).ok());

  // The child must exit within ten seconds with status 1.
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_EQ(child.Stderr(), "system.hello: DENIED: no\n");
}

}  // namespace
}  // namespace ovrin::plotra::testing
