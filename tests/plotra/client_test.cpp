// AgentClient against real HTTP servers on 127.0.0.1: what goes on the wire for every operation,
// how each kind of answer is turned into a result or an AgentSDKError, and the transport's
// behaviour (refused connection, time limit, redirects, connection reuse).
#include "plotra/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_text.h"
#include "loopback_server.h"
#include "scoped_env.h"

namespace ovrin::plotra {
namespace {

using json::Value;
using testing::Gate;
using testing::LoopbackServer;
using testing::RawServer;
using testing::SeenRequest;
using testing::ServerOptions;
using ovrin::testing::J;
using ovrin::testing::ScopedEnv;


// Parses the text with the shared J helper and keeps it only when it is an object; any other
// value, such as an array or a number, yields an empty object, so case tables can pass object text
// straight to calls that take json::Object.
json::Object Obj(std::string_view text) {
  Value v = J(text);
  return v.is_object() ? v.get<json::Object>() : json::Object{};
}

// The settings every test starts from: a token, source "agent" and operator "ovrin" that the wire
// checks expect verbatim, and a time limit in seconds, which the client reports back as
// std::chrono::seconds (5 becomes 5s).
pluginConfig Config(std::string base_url, int64_t timeout = 5) {
  pluginConfig c;
  c.BaseURL = std::move(base_url);
  c.Token = "tok-123";
  c.Source = "agent";
  c.Operator = "ovrin";
  c.Timeout = timeout;
  return c;
}

// A failed construction is recorded as a test failure carrying its message, so a bad setting shows
// up as a readable expectation before the value is taken out of the Result.
AgentClient Client(const pluginConfig& config) {
  auto c = NewAgentClient(config);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(c).value();
}

// The AgentSDKError a failed call carries; fails the test when there is none.
const AgentSDKError& SDKError(const Result<json::Document>& r) {
  // A static fallback lets the helper always return a reference, so callers keep reading Message,
  // StatusCode and Response after the failure is recorded; its status of -1 matches no expected
  // status in the tables.
  static const AgentSDKError kNone("<no AgentSDKError>", -1, nullptr);
  if (r.ok()) {
    ADD_FAILURE() << "call succeeded with " << *r;
    return kNone;
  }
  // The AgentSDKError travels as the error's typed detail; a plain error, such as a refused
  // payload, has none, and callers of this helper expect the structured kind.
  const auto* e = r.error().detail<AgentSDKError>();
  if (e == nullptr) {
    ADD_FAILURE() << "plain error: " << r.error().message();
    return kNone;
  }
  // The plain message and the detail's Message must agree, so code that reads only the plain
  // message sees the same text.
  EXPECT_EQ(r.error().message(), e->Message);
  return *e;
}

// The usual service envelope: success true with the payload under data, so a passing call's result
// is exactly {"ok":1}, which the wire and redirect tests compare against.
void AnswerOk(const httplib::Request&, httplib::Response& res) {
  res.set_content(R"({"success":true,"data":{"ok":1}})", "application/json");
}

// Needs exactly n characters, all from the lower-case hex alphabet; upper-case digits or a
// different length fail, so "ABCD1234" is rejected.
bool IsLowerHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "req-" and eight lower-case hex digits.
bool IsRequestID(std::string_view s) {
  // substr(0, 4) on a shorter string returns what is there, so a short value fails the prefix test
  // instead of throwing; substr(4) is then in range because the prefix matched.
  return s.substr(0, 4) == "req-" && IsLowerHex(s.substr(4), 8);
}

// The raw request with its request id replaced by "req-ID", or "<bad request id>" when the id
// header is missing or malformed.
std::string WithoutRequestID(std::string raw) {
  // The name includes the colon and the single space libcurl writes after it, so the value starts
  // right after the match.
  const std::string name = "X-Request-ID: ";
  const size_t at = raw.find(name);
  if (at == std::string::npos) return "<bad request id>";
  const size_t end = raw.find("\r\n", at);
  // The value runs from after the name to the next CRLF; a missing CRLF or a value that is not
  // "req-" plus eight hex digits yields the marker text, which then fails any byte-for-byte
  // comparison.
  if (end == std::string::npos || !IsRequestID(raw.substr(at + name.size(), end - at - name.size()))) {
    return "<bad request id>";
  }
  // Only the value is replaced and the header keeps its place, so the rest of the request can be
  // compared byte for byte with a fixed text although every request id is random.
  return raw.replace(at + name.size(), end - at - name.size(), "req-ID");
}

// An unused port: bound, then closed again.
int ClosedPort() {
  // The handler does nothing; only the bound port matters. The port is read before probe goes out
  // of scope, so by the time a caller connects nothing listens there and the connection is
  // refused.
  RawServer probe([](int, const std::string&) {});
  return probe.port();
}

// ---- What goes on the wire -----------------------------------------------------------------------

struct WireCase {
  std::string label;
  // The operation under test, run against one shared client; it yields the unwrapped data, so a
  // passing call compares equal to {"ok":1}.
  std::function<Result<json::Document>(const AgentClient&)> call;
  std::string method;
  std::string target;  // path and query as the server receives them
  std::string body;    // exact bytes; "" for GET
};

// Every read operation with the exact target the server must receive: path parameters in place,
// absent optional values left out of the query, and query keys in alphabetical order, e.g. page
// before page_size before search.
std::vector<WireCase> ReadCases() {
  using O = std::optional<int64_t>;
  // An empty search adds no search key at all, "a b" becomes search=a+b, and the negative id -1
  // goes into the path unchanged.
  return {
      {"ListProjects", [](auto& c) { return c.ListProjects(2, 10, ""); }, "GET",
       "/v1/agent/projects?page=2&page_size=10", ""},
      {"ListProjects search", [](auto& c) { return c.ListProjects(2, 10, "a b"); }, "GET",
       "/v1/agent/projects?page=2&page_size=10&search=a+b", ""},
      {"ProjectStatus", [](auto& c) { return c.ProjectStatus(-1); }, "GET",
       "/v1/agent/projects/-1/status", ""},
      {"PipelineStatus", [](auto& c) { return c.PipelineStatus(5); }, "GET",
       "/v1/agent/projects/5/pipeline/status", ""},
      {"ProjectVersions", [](auto& c) { return c.ProjectVersions(5); }, "GET",
       "/v1/agent/projects/5/versions", ""},
      {"VersionDiff", [](auto& c) { return c.VersionDiff(7, "outline", 1, 3); }, "GET",
       "/v1/agent/projects/7/versions/outline/diff?from=1&to=3", ""},
      {"ProjectSnapshot", [](auto& c) { return c.ProjectSnapshot(5); }, "GET",
       "/v1/agent/projects/5/snapshot", ""},
      {"ListSynopsisVersions", [](auto& c) { return c.ListSynopsisVersions(5); }, "GET",
       "/v1/agent/projects/5/synopsis/versions", ""},
      {"SynopsisVersion", [](auto& c) { return c.SynopsisVersion(5, 2); }, "GET",
       "/v1/agent/projects/5/synopsis/versions/2", ""},
      {"SynopsisVersionCharacterCount",
       [](auto& c) { return c.SynopsisVersionCharacterCount(5, 2); }, "GET",
       "/v1/agent/projects/5/synopsis/versions/2/characters/count", ""},
      {"SynopsisVersionCharacter", [](auto& c) { return c.SynopsisVersionCharacter(5, 2, 3); },
       "GET", "/v1/agent/projects/5/synopsis/versions/2/characters/3", ""},
      {"ListOutlineVersions", [](auto& c) { return c.ListOutlineVersions(5); }, "GET",
       "/v1/agent/projects/5/outline/versions", ""},
      {"OutlineVersion", [](auto& c) { return c.OutlineVersion(5, 2); }, "GET",
       "/v1/agent/projects/5/outline/versions/2", ""},
      {"OutlineVersionModuleCount", [](auto& c) { return c.OutlineVersionModuleCount(5, 2); },
       "GET", "/v1/agent/projects/5/outline/versions/2/modules/count", ""},
      {"OutlineVersionModule", [](auto& c) { return c.OutlineVersionModule(5, 2, 4); }, "GET",
       "/v1/agent/projects/5/outline/versions/2/modules/4", ""},
      {"ListDetailVersions", [](auto& c) { return c.ListDetailVersions(5); }, "GET",
       "/v1/agent/projects/5/detail/versions", ""},
      {"DetailVersion no paging", [](auto& c) { return c.DetailVersion(5, 2, O(), O()); }, "GET",
       "/v1/agent/projects/5/detail/versions/2", ""},
      {"DetailVersion page size", [](auto& c) { return c.DetailVersion(5, 2, O(), O(5)); }, "GET",
       "/v1/agent/projects/5/detail/versions/2?page_size=5", ""},
      {"DetailVersionEpisodeCount", [](auto& c) { return c.DetailVersionEpisodeCount(5, 2); },
       "GET", "/v1/agent/projects/5/detail/versions/2/episodes/count", ""},
      {"DetailVersionEpisode", [](auto& c) { return c.DetailVersionEpisode(5, 2, 3); }, "GET",
       "/v1/agent/projects/5/detail/versions/2/episodes/3", ""},
      {"ListScriptVersions", [](auto& c) { return c.ListScriptVersions(5); }, "GET",
       "/v1/agent/projects/5/scripts/versions", ""},
      {"ScriptVersion no paging", [](auto& c) { return c.ScriptVersion(5, 2, O(), O()); }, "GET",
       "/v1/agent/projects/5/scripts/versions/2", ""},
      {"ScriptVersion both", [](auto& c) { return c.ScriptVersion(5, 2, O(3), O(20)); }, "GET",
       "/v1/agent/projects/5/scripts/versions/2?page=3&page_size=20", ""},
      {"ScriptVersionEpisodeCount", [](auto& c) { return c.ScriptVersionEpisodeCount(5, 2); },
       "GET", "/v1/agent/projects/5/scripts/versions/2/episodes/count", ""},
      {"ScriptVersionEpisode", [](auto& c) { return c.ScriptVersionEpisode(5, 2, 3); }, "GET",
       "/v1/agent/projects/5/scripts/versions/2/episodes/3", ""},
      {"SystemOverview", [](auto& c) { return c.SystemOverview(); }, "GET",
       "/v1/agent/system/overview", ""},
      {"CurrentQuotas", [](auto& c) { return c.CurrentQuotas(); }, "GET",
       "/v1/agent/quotas/current", ""},
      {"ActiveGenerationTasks", [](auto& c) { return c.ActiveGenerationTasks(); }, "GET",
       "/v1/agent/generation/active", ""},
      {"GenerationLogs",
       [](auto& c) {
         // The query comes as a JSON object: the null project_id is dropped and the remaining keys
         // are sorted, so page=1&page_size=20&status=failed results whatever order the object text
         // uses.
         return c.GenerationLogs(
             Obj(R"({"page_size":20,"page":1,"status":"failed","project_id":null})"));
       },
       "GET", "/v1/agent/logs/generation?page=1&page_size=20&status=failed", ""},
      {"ActionLogs",
       [](auto& c) {
         // &, = and / are percent-encoded, the Chinese character becomes its UTF-8 bytes in %XX
         // form, the blank becomes + and ~ stays as it is; the boolean is written as true, and the
         // keys come out sorted.
         return c.ActionLogs(json::Object{{"page", int64_t{1}}, {"page_size", int64_t{20}},
                                          {"action", "a&b=c/中 ~"}, {"all", true}});
       },
       "GET",
       "/v1/agent/logs/actions?action=a%26b%3Dc%2F%E4%B8%AD+~&all=true&page=1&page_size=20", ""},
  };
}

std::vector<WireCase> WriteCases() {
  using O = std::optional<int64_t>;
  using Texts = std::optional<std::vector<std::string>>;
  using Objects = std::optional<std::vector<json::Object>>;
  // Absent lists for CreateProject and GenerateSynopsis become [], an absent SelectProjectTags
  // list becomes null, PipelineRun leaves absent values out entirely and sends {}, GenerateDetail
  // and GenerateScript keep null keys, and GenerateOutline puts its base version in the query, not
  // the body.
  return {
      {"CreateProject",
       [](auto& c) {
         // With no scenes given, the body still carries "scenes":[] rather than null, and the
         // inspiration's markup characters are escaped inside the string.
         return c.CreateProject("剧名", "灵感 <x> & y", 12, "热点", Texts(),
                                Texts({"a", "b"}));
       },
       "POST", "/v1/agent/projects",
       R"({"avoid_elements":["a","b"],"episode_count":12,"hotspot":"热点","project_name":"剧名",)"
       R"("scenes":[],"user_inspiration":"灵感 \u003cx\u003e \u0026 y"})"},
      {"SelectProjectTags absent", [](auto& c) { return c.SelectProjectTags(5, Objects()); },
       "POST", "/v1/agent/projects/5/tags", R"({"selected_tags":null})"},
      {"SelectProjectTags",
       [](auto& c) { return c.SelectProjectTags(5, Objects({Obj(R"({"id":1,"name":"甜宠"})")})); },
       "POST", "/v1/agent/projects/5/tags", R"({"selected_tags":[{"id":1,"name":"甜宠"}]})"},
      {"PipelineRun empty", [](auto& c) { return c.PipelineRun(5, std::nullopt, O()); }, "POST",
       "/v1/agent/projects/5/pipeline/run", "{}"},
      {"PipelineRun",
       [](auto& c) { return c.PipelineRun(5, std::string("outline"), O(3)); }, "POST",
       "/v1/agent/projects/5/pipeline/run", R"({"detail_version_number":3,"stage":"outline"})"},
      {"RollbackVersion", [](auto& c) { return c.RollbackVersion(5, "outline", 2); }, "POST",
       "/v1/agent/projects/5/versions/outline/2/rollback", "{}"},
      {"GenerateSynopsis", [](auto& c) { return c.GenerateSynopsis(5, Texts(), Texts()); },
       "POST", "/v1/agent/projects/5/generation/synopsis",
       R"({"avoid_elements":[],"event_card_sequence":[]})"},
      {"GenerateSynopsis lists",
       [](auto& c) { return c.GenerateSynopsis(5, Texts({"e1", "e2"}), Texts({})); }, "POST",
       "/v1/agent/projects/5/generation/synopsis",
       R"({"avoid_elements":[],"event_card_sequence":["e1","e2"]})"},
      {"GenerateOutline base", [](auto& c) { return c.GenerateOutline(9, O(2)); }, "POST",
       "/v1/agent/projects/9/generation/outline?base_synopsis_version_number=2", "{}"},
      {"GenerateOutline", [](auto& c) { return c.GenerateOutline(9, O()); }, "POST",
       "/v1/agent/projects/9/generation/outline", "{}"},
      {"GenerateDetail none", [](auto& c) { return c.GenerateDetail(5, O(), O()); }, "POST",
       "/v1/agent/projects/5/generation/detail",
       R"({"base_outline_version_number":null,"event_card_version_number":null})"},
      {"GenerateDetail outline", [](auto& c) { return c.GenerateDetail(5, O(4), O()); }, "POST",
       "/v1/agent/projects/5/generation/detail",
       R"({"base_outline_version_number":4,"event_card_version_number":null})"},
      {"GenerateScript", [](auto& c) { return c.GenerateScript(5, 3, std::nullopt); }, "POST",
       "/v1/agent/projects/5/generation/script",
       R"({"detail_version_number":3,"episode_duration_minutes":null})"},
      {"GenerateScript minutes", [](auto& c) { return c.GenerateScript(5, 3, 1.5); }, "POST",
       "/v1/agent/projects/5/generation/script",
       R"({"detail_version_number":3,"episode_duration_minutes":1.5})"},
      {"ManualSynopsis",
       [](auto& c) {
         // Each profile is rewritten into the thirteen known fields: relationshipText becomes
         // relationship, the unknown key x is dropped, age 30 stays a number while a missing age
         // becomes "", and in the second profile relationship wins over relation. Its blank name
         // passes because the first profile is named.
         return c.ManualSynopsis(
             5, 2, "故事",
             Objects({Obj(R"({"name":"阿明","relationshipText":"兄妹","age":30,"x":1})"),
                      Obj(R"({"name":"  ","relationship":"own","relation":"alias"})")}),
             Texts());
       },
       "POST", "/v1/agent/projects/5/manual/synopsis",
       R"({"base_version_number":2,"character_profiles":[)"
       R"({"age":30,"behavior_triggers":"","education":"","experiences":"","gender":"","goal":"",)"
       R"("identity":"","name":"阿明","persona":"","personality":"","relationship":"兄妹",)"
       R"("strengths":"","weaknesses":""},)"
       R"({"age":"","behavior_triggers":"","education":"","experiences":"","gender":"","goal":"",)"
       R"("identity":"","name":"  ","persona":"","personality":"","relationship":"own",)"
       R"("strengths":"","weaknesses":""}],"scenes":[],"story_outline":"故事"})"},
      {"ManualOutline", [](auto& c) { return c.ManualOutline(5, 2, Objects()); }, "POST",
       "/v1/agent/projects/5/manual/outline",
       R"({"base_version_number":2,"story_outline_modules":null})"},
      {"ManualOutlineModule",
       [](auto& c) {
         // Only content and episode_count reach the body: the key other and the null ending_hook
         // do not appear in it.
         const json::Object fields =
             Obj(R"({"content":"c","other":1,"ending_hook":null,"episode_count":3})");
         // The fields go by pointer; the next case passes nullptr and the body is then an empty
         // object.
         return c.ManualOutlineModule(5, 2, 3, &fields);
       },
       "POST", "/v1/agent/projects/5/manual/outline/versions/2/modules/3",
       R"({"content":"c","episode_count":3})"},
      {"ManualOutlineModule nothing",
       [](auto& c) { return c.ManualOutlineModule(5, 2, 3, nullptr); }, "POST",
       "/v1/agent/projects/5/manual/outline/versions/2/modules/3", "{}"},
      {"ManualOutlineModules",
       [](auto& c) {
         // module_num is sent as an integer: the text "2" becomes 2, 1.0 becomes 1 and 3.9 becomes
         // 3. The items keep the order given rather than being sorted by number, and each item's
         // keys are sorted.
         return c.ManualOutlineModules(
             5, 2,
             Objects({Obj(R"({"module_num":"2","content":"x"})"), Obj(R"({"module_num":1.0})"),
                      Obj(R"({"module_num":3.9})")}));
       },
       "POST", "/v1/agent/projects/5/manual/outline/versions/2/modules/batch",
       R"({"modules":[{"content":"x","module_num":2},{"module_num":1},{"module_num":3}]})"},
      {"ManualDetail absent", [](auto& c) { return c.ManualDetail(5, 2, nullptr); }, "POST",
       "/v1/agent/projects/5/manual/detail", R"({"base_version_number":2,"episode":null})"},
      {"ManualDetailEpisode",
       [](auto& c) {
         // Text that reads as a number, "3", is sent as the number 3 once it matches the path's
         // episode number.
         const json::Object episode = Obj(R"({"episode_number":"3","title":"t"})");
         return c.ManualDetailEpisode(5, 2, 3, &episode);
       },
       "POST", "/v1/agent/projects/5/manual/detail/versions/2/episodes/3",
       R"({"episode":{"episode_number":3,"title":"t"}})"},
      {"ManualDetailEpisode not a number",
       [](auto& c) {
         // A value that is not a number at all, "three", is replaced by the path's episode number
         // 3 instead of failing; a differing number, as in the payload checks, does fail.
         const json::Object episode = Obj(R"({"episode_number":"three"})");
         return c.ManualDetailEpisode(5, 2, 3, &episode);
       },
       "POST", "/v1/agent/projects/5/manual/detail/versions/2/episodes/3",
       R"({"episode":{"episode_number":3}})"},
      {"ManualScript",
       [](auto& c) {
         // ManualScript passes the whole episode unchanged under "episode", next to
         // base_version_number.
         const json::Object episode = Obj(R"({"scenes":[{"n":1}]})");
         return c.ManualScript(5, 2, &episode);
       },
       "POST", "/v1/agent/projects/5/manual/script",
       R"({"base_version_number":2,"episode":{"scenes":[{"n":1}]}})"},
      {"ManualScriptEpisode absent",
       [](auto& c) { return c.ManualScriptEpisode(5, 2, 3, nullptr); }, "POST",
       "/v1/agent/projects/5/manual/script/versions/2/episodes/3",
       R"({"episode":{"episode_number":3}})"},
      {"StopScriptGeneration", [](auto& c) { return c.StopScriptGeneration(11); }, "POST",
       "/v1/agent/generation/script/11/stop", "{}"},
      {"ResumeScriptGeneration", [](auto& c) { return c.ResumeScriptGeneration(11, false, O()); },
       "POST", "/v1/agent/generation/script/11/resume",
       R"({"create_new_version":false,"start_episode":null})"},
      {"ResumeScriptGeneration episode",
       [](auto& c) { return c.ResumeScriptGeneration(11, true, O(4)); }, "POST",
       "/v1/agent/generation/script/11/resume",
       R"({"create_new_version":true,"start_episode":4})"},
  };
}

// The stage text is agent input placed into the path: it must stay one segment.
std::vector<WireCase> StageCases() {
  // pathSegment keeps the stage one segment: slash, ?, # and blank are percent-encoded, and a
  // segment made only of dots has every dot encoded, so it cannot stand for this or the parent
  // level. "../../system" keeps its dots, since its slashes are encoded instead.
  return {
      {"diff slash", [](auto& c) { return c.VersionDiff(7, "a/b", 1, 3); }, "GET",
       "/v1/agent/projects/7/versions/a%2Fb/diff?from=1&to=3", ""},
      {"diff dot dot", [](auto& c) { return c.VersionDiff(7, "..", 1, 3); }, "GET",
       "/v1/agent/projects/7/versions/%2E%2E/diff?from=1&to=3", ""},
      {"diff query", [](auto& c) { return c.VersionDiff(7, "x?y", 1, 3); }, "GET",
       "/v1/agent/projects/7/versions/x%3Fy/diff?from=1&to=3", ""},
      {"diff fragment and blank", [](auto& c) { return c.VersionDiff(7, "a b#c", 1, 3); }, "GET",
       "/v1/agent/projects/7/versions/a%20b%23c/diff?from=1&to=3", ""},
      {"diff plain", [](auto& c) { return c.VersionDiff(7, "synopsis", 1, 3); }, "GET",
       "/v1/agent/projects/7/versions/synopsis/diff?from=1&to=3", ""},
      {"rollback dot", [](auto& c) { return c.RollbackVersion(5, ".", 2); }, "POST",
       "/v1/agent/projects/5/versions/%2E/2/rollback", "{}"},
      {"rollback climb", [](auto& c) { return c.RollbackVersion(5, "../../system", 2); }, "POST",
       "/v1/agent/projects/5/versions/..%2F..%2Fsystem/2/rollback", "{}"},
      {"rollback non-ASCII", [](auto& c) { return c.RollbackVersion(5, "大纲", 2); }, "POST",
       "/v1/agent/projects/5/versions/%E5%A4%A7%E7%BA%B2/2/rollback", "{}"},
      {"rollback plain", [](auto& c) { return c.RollbackVersion(5, "script", 2); }, "POST",
       "/v1/agent/projects/5/versions/script/2/rollback", "{}"},
  };
}

// All cases share one client and one server, so recorded requests pile up; before notes how many
// had arrived, so each call can be shown to add exactly one.
void RunWireCases(const std::vector<WireCase>& cases) {
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  // The base URL here ends in a slash, which is trimmed, so every target starts with a single /v1.
  const AgentClient client = Client(Config(server.url() + "/"));
  for (const WireCase& c : cases) {
    const size_t before = server.seen().size();
    const Result<json::Document> result = c.call(client);
    // ASSERT ends the run at the first failed call, since the checks below would otherwise read a
    // request that never came.
    ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().message();
    EXPECT_EQ(*result, J(R"({"ok":1})")) << c.label;
    // seen() is copied after the call returns, so its last entry is the request this case made.
    const std::vector<SeenRequest> seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1) << c.label;
    const SeenRequest& req = seen.back();
    EXPECT_EQ(req.method, c.method) << c.label;
    EXPECT_EQ(req.target, c.target) << c.label;
    EXPECT_EQ(req.body, c.body) << c.label;
    // The identity headers, each exactly once.
    const std::vector<std::pair<std::string, std::string>> want_headers = {
        {"Content-Type", "application/json"},
        {"X-Agent-Token", "tok-123"},
        {"X-Agent-Source", "agent"},
        {"X-Agent-Operator", "ovrin"},
    };
    for (const auto& [name, value] : want_headers) {
      // The count must be exactly one, which catches a header sent twice as well as one that is
      // missing.
      EXPECT_EQ(req.headers.count(name), 1u) << c.label << " " << name;
      const auto it = req.headers.find(name);
      if (it != req.headers.end()) {
        EXPECT_EQ(it->second, value) << c.label << " " << name;
      }
    }
    // The id is random per request, so only its form is checked.
    ASSERT_EQ(req.headers.count("X-Request-ID"), 1u) << c.label;
    EXPECT_TRUE(IsRequestID(req.headers.find("X-Request-ID")->second)) << c.label;
    // libcurl can add an Expect header on its own for POST bodies; none may appear, so a POST goes
    // out without waiting for a 100 Continue.
    EXPECT_EQ(req.headers.count("Expect"), 0u) << c.label;
  }
}

// Each read operation once, in table order, over the shared connection.
TEST(ClientWireTest, ReadOperations) {
  RunWireCases(ReadCases());
}

// Each write operation once; the bodies are compared as exact bytes.
TEST(ClientWireTest, WriteOperations) {
  RunWireCases(WriteCases());
}

// Same harness for stage text that would otherwise change the path.
TEST(ClientWireTest, StageIsOnePathSegment) { RunWireCases(StageCases()); }

// The whole request as bytes: header order, no header beyond the listed ones and what libcurl
// must add (Host, Accept, Content-Length).
TEST(ClientWireTest, ExactRequestBytes) {
  // The handler writes one fixed answer per connection and RawServer keeps each request's raw
  // bytes, header order included; Connection: close makes each call open a new connection.
  RawServer server([](int fd, const std::string&) {
    RawServer::Write(fd,
                     "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"data\":7}\n");
  });
  ASSERT_TRUE(server.ok());
  // No trailing slash on this base, unlike RunWireCases; the targets must come out the same.
  pluginConfig config = Config(server.url());
  config.Operator = "  ";  // blank: no operator header
  config.Source = " ";     // blank: "agent"
  const AgentClient client = Client(config);

  // The Content-Length of 11 covers {"data":7} and the newline, so the answer arrives whole and
  // the call returns 7.
  auto got = client.ListProjects(1, 20, "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, J("7"));
  const json::Object fields = Obj(R"({"content":"<b>"})");
  auto posted = client.ManualOutlineModule(1, 2, 3, &fields);
  ASSERT_TRUE(posted.ok()) << posted.error().message();

  // Two calls on two connections, hence exactly two recorded requests.
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // libcurl writes the port in Host because it is not the default one.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The helper replaces the random id, so both requests can be compared in full.
  auto normalized = WithoutRequestID;
  // The GET has no Content-Length and no X-Agent-Operator: the blank operator leaves that header
  // out, and the blank source falls back to agent.
  EXPECT_EQ(normalized(requests[0]),
            "GET /v1/agent/projects?page=1&page_size=20 HTTP/1.1\r\n" + host +
                "Accept: */*\r\n"
                "Content-Type: application/json\r\n"
                "X-Agent-Token: tok-123\r\n"
                "X-Agent-Source: agent\r\n"
                "X-Request-ID: req-ID\r\n"
                "\r\n");
  EXPECT_EQ(normalized(requests[1]),
            "POST /v1/agent/projects/1/manual/outline/versions/2/modules/3 HTTP/1.1\r\n" + host +
                "Accept: */*\r\n"
                "Content-Type: application/json\r\n"
                "X-Agent-Token: tok-123\r\n"
                "X-Agent-Source: agent\r\n"
                "X-Request-ID: req-ID\r\n"
                "Content-Length: 27\r\n"
                "\r\n"
                R"({"content":"\u003cb\u003e"})");
}

// ---- Answers -------------------------------------------------------------------------------------

TEST(ClientAnswerTest, EachShape) {
  // One row per kind of answer; the server chooses the row by the number at the end of the request
  // path.
  struct Shape {
    std::string label;
    int status;
    std::string content_type;
    std::string body;
    // Success: the data. Failure: message, status and response.
    bool ok;
    Value data;
    std::string message;
    Value response;
  };
  // Under a 2xx status, content that is not a JSON object fails as "invalid json response" with
  // the content as a string Response; an object succeeds with its data, null when absent, unless
  // success is the boolean false. Otherwise the message is the trimmed text message or the status
  // and reason, with the content as JSON, {} or {"raw": text}.
  const std::vector<Shape> shapes = {
      {"empty body", 200, "application/json", "", true, nullptr, "", nullptr},
      {"HTML page", 200, "text/html", "<html>hi</html>", false, nullptr, "invalid json response",
       Value("<html>hi</html>")},
      {"data", 200, "application/json", R"({"data":{"a":[1,2.5]}})", true, J(R"({"a":[1,2.5]})"),
       "", nullptr},
      {"no data", 201, "application/json", R"({"success":true})", true, nullptr, "", nullptr},
      {"success as text", 200, "application/json", R"({"success":"false","data":1})", true, J("1"),
       "", nullptr},
      {"list", 200, "application/json", "[1,2]", false, nullptr, "invalid json response",
       Value("[1,2]")},
      {"null", 200, "application/json", "null", false, nullptr, "invalid json response",
       Value("null")},
      {"text", 200, "application/json", R"("done")", false, nullptr, "invalid json response",
       Value(R"("done")")},
      {"success false", 200, "application/json", R"({"success":false,"data":1})", false, nullptr,
       "api returned success=false", J(R"({"success":false,"data":1})")},
      {"success false message", 200, "application/json",
       R"({"success":false,"message":"  配额不足  "})", false, nullptr, "配额不足",
       J(R"({"success":false,"message":"  配额不足  "})")},
      {"500 plain text", 500, "text/plain", "oops", false, nullptr, "500 Internal Server Error",
       J(R"({"raw":"oops"})")},
      {"404 message", 404, "application/json", R"({"message":"project not found"})", false,
       nullptr, "project not found", J(R"({"message":"project not found"})")},
      {"404 empty", 404, "application/json", "", false, nullptr, "404 Not Found", J("{}")},
      {"503 list", 503, "application/json", "[1]", false, nullptr, "503 Service Unavailable",
       J("[1]")},
      {"400 non-text message", 400, "application/json", R"({"message":5})", false, nullptr,
       "400 Bad Request", J(R"({"message":5})")},
      {"409 success true", 409, "application/json", R"({"success":true,"data":1})", false,
       nullptr, "409 Conflict", J(R"({"success":true,"data":1})")},
  };
  // std::stoul of the last path segment indexes shapes; the client asks for /v1/agent/shape/<i>,
  // so row i answers call i.
  LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
    const size_t i = std::stoul(req.path.substr(req.path.rfind('/') + 1));
    res.status = shapes[i].status;
    res.set_content(shapes[i].body, shapes[i].content_type.c_str());
  });
  ASSERT_TRUE(server.ok());
  const AgentClient client = Client(Config(server.url()));
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& s = shapes[i];
    // request is the entry point the named operations go through; calling it directly lets the
    // test pick any path, with no query and no body.
    auto got = client.request("GET", "/v1/agent/shape/" + std::to_string(i), nullptr, nullptr);
    if (s.ok) {
      ASSERT_TRUE(got.ok()) << s.label << ": " << got.error().message();
      EXPECT_EQ(*got, s.data) << s.label;
      continue;
    }
    // The 409 row fails although its envelope says success true: a status outside 2xx is a failure
    // whatever the content.
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(e.Message, s.message) << s.label;
    EXPECT_EQ(e.StatusCode, s.status) << s.label;
    EXPECT_EQ(e.Response, s.response) << s.label;
  }
}

// A 2xx answer whose content is not one JSON text is no success (it used to read as one with no
// data): the content comes back as text in the error, as for a 2xx answer that is JSON but not an
// object. Empty content still means an empty object.
TEST(ClientAnswerTest, ContentThatIsNotJSONUnderA2xxStatusFails) {
  using namespace std::string_literals;
  struct Case {
    std::string label;
    int status;
    std::string body;
  } cases[] = {
      {"a web server's front page", 200,
       "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body>It works!</body></html>\n"},
      {"binary with NUL bytes", 200, "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\xff\xfe"s},
      {"a byte order mark before an object", 200, "\xEF\xBB\xBF{\"data\":1}"},
      {"trailing garbage after an object", 200, R"({"success":true,"data":1}garbage)"},
      {"a second object after the first", 201, R"({"data":1} {"data":2})"},
      {"blanks only", 202, "   \n"},
  };
  LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
    const size_t i = std::stoul(req.path.substr(req.path.rfind('/') + 1));
    res.status = cases[i].status;
    res.set_content(cases[i].body, "application/octet-stream");
  });
  ASSERT_TRUE(server.ok());
  const AgentClient client = Client(Config(server.url()));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    auto got = client.request("GET", "/v1/agent/shape/" + std::to_string(i), nullptr, nullptr);
    // *got is streamed only when the assertion fails, which is exactly when the call succeeded and
    // has a value.
    ASSERT_FALSE(got.ok()) << "read as a success: " << *got;
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(got.error().message(), "invalid json response");
    EXPECT_EQ(e.Message, "invalid json response");
    EXPECT_EQ(e.StatusCode, cases[i].status);
    // The Response holds the raw bytes as a JSON string, NUL bytes included; the binary row uses
    // the s suffix because a plain literal would end at its first NUL.
    EXPECT_EQ(e.Response, Value(cases[i].body));
  }
}

// Reason phrases come from the status line; without one the standard phrase stands in.
TEST(ClientAnswerTest, StatusTextFromStatusLine) {
  // Each pair is a status line the raw server sends and the message expected from it; "HTTP/1.1
  // 404" with no reason gets the standard phrase Not Found.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"HTTP/1.1 404 Nicht Gefunden", "404 Nicht Gefunden"},
      {"HTTP/1.1 404", "404 Not Found"},
      {"HTTP/1.1 499 Client Went Away", "499 Client Went Away"},
      {"HTTP/1.0 502 Bad Gateway", "502 Bad Gateway"},
  };
  // next is shared with the handler and moves on once per connection; each call gets its own
  // connection because every answer says Connection: close, so call i receives line i.
  size_t next = 0;
  RawServer server([&](int fd, const std::string&) {
    RawServer::Write(fd, lines[next++].first + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(server.ok());
  const AgentClient client = Client(Config(server.url()));
  for (const auto& [line, want] : lines) {
    // Any call would do; every line carries an error status, so every call fails.
    auto got = client.SystemOverview();
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(e.Message, want) << line;
    // An empty body under an error status is reported as the empty object.
    EXPECT_EQ(e.Response, J("{}")) << line;
  }
}

// Ends the connection with a reset instead of an orderly close: the peer's next read fails.
void ResetOnClose(int fd) {
  // l_onoff 1 with l_linger 0 makes the later close of this descriptor abort the connection with a
  // reset, so the client's read fails instead of seeing an orderly end of stream.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

// Writes chunks of `chunk` until the client stops reading, the server stops, or `limit` passes.
void WriteEndlessly(int fd, const RawServer& server, std::string_view chunk,
                    std::chrono::milliseconds pause, std::chrono::seconds limit) {
  // limit keeps a client that keeps reading from holding the server thread indefinitely;
  // stopping() ends the loop early when the fixture shuts down.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!server.stopping() && std::chrono::steady_clock::now() < end) {
    // MSG_NOSIGNAL keeps a send to a peer that has gone from raising SIGPIPE; a failed or
    // zero-byte send ends the writing.
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    // A zero pause writes as fast as the socket accepts.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

std::string Chunk(std::string_view data) {
  // The size is in hex, as chunked transfer encoding requires: Chunk("abc") gives "3\r\nabc\r\n";
  // the closing zero-size chunk is left to callers.
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// An answer that does not arrive whole is no answer: the call fails with the transport's text
// and the status that had arrived, and nothing of the part that came is passed on, not even a
// refusal that began like one.
TEST(ClientAnswerTest, CutOffAnswersFailAsNetworkErrors) {
  struct Cut {
    std::string label;
    int64_t timeout_seconds;
    std::function<void(int fd, const RawServer& server)> respond;
    // The status from the status line that did arrive before the cut.
    int64_t status;
    std::string error_part;  // in the message after "network error: "
  };
  // A body shorter than its announced length followed by a close gives a message containing
  // "remaining"; resets and bad framing only need some text after the prefix, since an empty part
  // matches anything; "imed out" matches with the first letter in either case.
  const std::vector<Cut> cuts = {
      {"closed before its length", 5,
       [](int fd, const RawServer&) {
         // Announces 100 bytes, sends 18, and returns, so the connection closes before the length
         // is reached.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":\"partial\"}");
       },
       200, "remaining"},
      {"reset mid-body", 5,
       [](int fd, const RawServer&) {
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[1,2");
         // The pause lets the partial body reach the client before the reset, so the failure falls
         // mid-body and not before the headers.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         ResetOnClose(fd);
       },
       200, ""},
      {"refusal reset mid-body", 5,
       [](int fd, const RawServer&) {
         // A chunked answer that begins as a refusal, success false with a message, is cut; the
         // half message must not become the error's text.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  Chunk(R"({"success":false,"message":"cut)"));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         ResetOnClose(fd);
       },
       200, ""},
      {"status kept", 5,
       [](int fd, const RawServer&) {
         // 50 bytes announced and 3 sent under 503: the error keeps 503 although the body never
         // completed.
         RawServer::Write(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\n{\"m");
       },
       503, ""},
      {"invalid chunked encoding", 5,
       [](int fd, const RawServer&) {
         // "zz" is no hex chunk size, so the framing breaks after the first chunk.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  Chunk(R"({"data":)") + "zz\r\n1}\r\n0\r\n\r\n");
       },
       200, ""},
      {"slow body cut by the time limit", 1,
       [](int fd, const RawServer& server) {
         // 100 announced, 12 sent, then the handler only waits up to 5 seconds, longer than the
         // 1-second limit, so the client's limit alone ends the call.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[1]}");
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         while (!server.stopping() && std::chrono::steady_clock::now() < end) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       },
       200, "imed out"},
      {"endless slow body cut by the time limit", 1,
       [](int fd, const RawServer& server) {
         // Here data keeps arriving every 20 ms, yet the 1-second limit still ends the exchange; a
         // gap between bytes never reaches a second.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  Chunk(R"({"data":")"));
         WriteEndlessly(fd, server, Chunk("a"), std::chrono::milliseconds(20),
                        std::chrono::seconds(5));
       },
       200, "imed out"},
  };
  for (const Cut& c : cuts) {
    // server is captured by reference in its own handler so the responder can poll stopping() and
    // give up when the fixture closes.
    RawServer server([&c, &server](int fd, const std::string&) { c.respond(fd, server); });
    ASSERT_TRUE(server.ok());
    // A new client per case, built with that case's own time limit.
    auto got = Client(Config(server.url(), c.timeout_seconds)).CurrentQuotas();
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(e.StatusCode, c.status) << c.label;
    // Nothing of a cut answer is passed on, so Response stays null even when a status had arrived.
    EXPECT_TRUE(e.Response.is_null()) << c.label << ": " << e.Response;
    EXPECT_EQ(e.Message.rfind("network error: ", 0), 0u) << c.label << ": " << e.Message;
    EXPECT_GT(e.Message.size(), std::string("network error: ").size()) << c.label;
    EXPECT_NE(e.Message.find(c.error_part), std::string::npos) << c.label << ": " << e.Message;
  }
}

// An answer without a length (chunked, or ended by closing) is gathered in pieces and arrives
// whole, also when it spans several of them.
TEST(ClientAnswerTest, AnswerWithoutALengthArrivesWhole) {
  // 2,500,000 characters, more than the first chunk's 1,000,000, so the answer must be put
  // together from several pieces.
  const std::string text(2'500'000, 'x');
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      Chunk(R"({"data":")" + text.substr(0, 1'000'000)) +
                      Chunk(text.substr(1'000'000)) + Chunk(R"("})") + "0\r\n\r\n"},
      {"until closed", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"data\":\"" + text + "\"}"},
  };
  for (const auto& [label, bytes] : answers) {
    const std::string& answer = bytes;  // a lambda may not capture a structured binding (C++17)
    RawServer server([&answer](int fd, const std::string&) { RawServer::Write(fd, answer); });
    ASSERT_TRUE(server.ok());
    auto got = Client(Config(server.url())).CurrentQuotas();
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
    // The data is the JSON string itself, so equality shows the whole text arrived, not just its
    // first piece.
    EXPECT_EQ(got->string_value(), text) << label;
  }
}

// Reading stops once an answer passes 64 MiB, or at once when it announces more: the call fails
// with the status and the bound, and the rest is never read.
TEST(ClientAnswerTest, AnswerBeyondTheBoundFails) {
  struct Big {
    std::string label;
    std::function<void(int fd, const RawServer& server)> respond;
    int64_t status;
  };
  // The bound is 64 MiB, 67,108,864 bytes. A Content-Length of 1,073,741,824 is refused as soon as
  // the headers arrive; the other two never announce a length and are stopped when the count
  // passes the bound.
  const std::vector<Big> bigs = {
      {"announces a gigabyte",
       [](int fd, const RawServer&) {
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{\"data\":\"");
       },
       200},
      {"endless chunked body",
       [](int fd, const RawServer& server) {
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  Chunk(R"({"data":")"));
         // 64 KiB chunks with no pause; the 60-second limits on both sides keep time from ending
         // the call first, so the size bound must.
         WriteEndlessly(fd, server, Chunk(std::string(64 * 1024, 'x')), {},
                        std::chrono::seconds(60));
       },
       200},
      {"refusal without a length",
       [](int fd, const RawServer& server) {
         RawServer::Write(fd, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n[");
         // 65,536 ones with the last one turned into a comma, repeated after the opening bracket,
         // so the body keeps growing as an array that never closes.
         std::string numbers(64 * 1024, '1');
         numbers.back() = ',';
         WriteEndlessly(fd, server, numbers, {}, std::chrono::seconds(60));
       },
       500},
  };
  for (const Big& b : bigs) {
    RawServer server([&b, &server](int fd, const std::string&) { b.respond(fd, server); });
    ASSERT_TRUE(server.ok());
    // A long limit, so only the size bound can end the call.
    auto got = Client(Config(server.url(), /*timeout=*/60)).CurrentQuotas();
    const AgentSDKError& e = SDKError(got);
    // The same text for 200 and 500: an error status gets no larger allowance.
    EXPECT_EQ(e.Message, "service answer too large: more than 67108864 bytes (HTTP status " +
                             std::to_string(b.status) + ")")
        << b.label;
    EXPECT_EQ(e.StatusCode, b.status) << b.label;
    EXPECT_TRUE(e.Response.is_null()) << b.label;
  }
}

// ---- Memory ------------------------------------------------------------------------------------
//
// Under serving, the thread of a tool call has its request's budget account bound: the answer is
// drawn from it before it is read and parsed, and refused when one call could not afford it.

TEST(ClientMemoryTest, AnAnswerTooCostlyForOneCallFailsWithTheClearErrorUnparsed) {
  // Half a megabyte of one-digit numbers: several megabytes once parsed.
  std::string small_values = R"({"success":true,"data":[1)";
  while (small_values.size() < (512u << 10)) small_values += ",1";
  // Closes the array and the object, giving a valid envelope just over 512 KiB whose data holds
  // roughly 262 thousand ones.
  small_values += "]}";
  struct Case {
    int status;
    std::string message;
  } cases[] = {
      {200, "service answer too large: more than 2097152 bytes once parsed (HTTP status 200)"},
      {500, "service answer too large: more than 2097152 bytes once parsed (HTTP status 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(small_values, "application/json");
    });
    ASSERT_TRUE(server.ok());
    // The first value is the budget's total and the second what one call may hold: 2u << 20 is
    // 2,097,152 bytes, the number in the expected message.
    MemoryBudget budget({64u << 20, 2u << 20});
    auto account = budget.Open();
    // While bound lives, calls on this thread draw from account; it ends with the loop body.
    MemoryBudget::Scope bound(account);
    auto got = Client(Config(server.url())).SystemOverview();
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.StatusCode, c.status);
    EXPECT_TRUE(e.Response.is_null());
    // The text after << is the failure message, shown only when bytes stay charged.
    EXPECT_EQ(account->Held(), 0u) << "the refused answer's bytes are still charged";
  }
}

// Charged by what it holds, with or without an announced length (a small answer sent in chunks is
// not charged a whole piece of the transport's buffer).
TEST(ClientMemoryTest, AnAnswerIsChargedUntilTheLastDocumentMadeOfItGoes) {
  // A small answer with non-ASCII text, far below 4096 bytes in any form.
  const std::string answer = R"({"success":true,"data":{"lines":["一","二","三"]}})";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
      if (!chunked) {
        res.set_content(answer, "application/json");
        return;
      }
      // Writes at most eight bytes per call from offset onward and signals done once everything is
      // sent, so the client receives the answer in many small pieces.
      res.set_chunked_content_provider("application/json",
                                       [&answer](size_t offset, httplib::DataSink& sink) {
                                         if (offset < answer.size()) {
                                           sink.write(answer.data() + offset,
                                                      std::min<size_t>(8, answer.size() - offset));
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    ASSERT_TRUE(server.ok());
    MemoryBudget budget({64u << 20, 64u << 20});
    auto account = budget.Open();
    std::optional<json::Document> data;
    {
      MemoryBudget::Scope bound(account);
      auto got = Client(Config(server.url())).SystemOverview();
      ASSERT_TRUE(got.ok()) << got.error().message();
      // member("lines") yields a document that keeps the answer charged after the client, the call
      // result and the scope are gone.
      data = got->member("lines");
    }
    ASSERT_TRUE(data.has_value());
    // A positive charge while data lives shows the charge follows the document, not the client or
    // the scope.
    EXPECT_GT(account->Held(), 0u);
    EXPECT_LT(account->Held(), 4096u);
    EXPECT_EQ(*data, J(R"(["一","二","三"])"));
    data.reset();
    // Releasing the last document made from the answer returns the account to zero.
    EXPECT_EQ(account->Held(), 0u);
  }
}

// Waiting for memory to read an answer counts against the exchange's time limit: with the budget
// held elsewhere for longer, the call ends as any call that ran out of time, and holds nothing.
TEST(ClientMemoryTest, WaitingForMemoryEndsWithTheExchangesTimeLimit) {
  LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"data":1})", "application/json");
  });
  ASSERT_TRUE(server.ok());
  // 1 MiB total and a 64 MiB share per call, so the wait below comes from the total, not from this
  // call's share.
  MemoryBudget budget({1u << 20, 64u << 20});
  // Another call is past the total and holds the overdraft for as long as this test runs.
  auto elsewhere = MemoryBudget::Account::Draw(budget.Open(), nullptr, 2u << 20);
  ASSERT_TRUE(elsewhere.ok());
  auto account = budget.Open();
  MemoryBudget::Scope bound(account);
  // The 1-second limit; the status line is already in before memory is needed, which is why the
  // error keeps 200.
  auto got = Client(Config(server.url(), /*timeout=*/1)).SystemOverview();
  const AgentSDKError& e = SDKError(got);
  EXPECT_EQ(e.Message, "network error: waiting for memory to read the answer: context deadline "
                       "exceeded");
  EXPECT_EQ(e.StatusCode, 200);
  EXPECT_EQ(account->Held(), 0u);
  // Waiting counts calls blocked on the budget; zero shows the timed-out call left the queue.
  EXPECT_EQ(budget.Waiting(), 0u);
}

// ---- Admission -----------------------------------------------------------------------------------
//
// With an Admission, a call reserves what its answer is likely to cost before its request goes
// out: while the budget cannot take it, the call waits with nothing sent and no connection open.

constexpr char kAdmittedTool[] = "plotra_system_overview";

// A 4096-byte floor, a 64 MiB ceiling and four recent answers remembered; first is what a tool
// reserves before any answer of it has been recorded.
std::shared_ptr<AnswerCosts> TestCosts(size_t first) {
  return std::make_shared<AnswerCosts>(
      AnswerCosts::Policy{.floor = 4096, .first = first, .ceiling = 64u << 20, .remembered = 4});
}

TEST(ClientAdmissionTest, WaitsWithNothingSentWhileTheBudgetIsSpentAndGoesOnceItFrees) {
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  // A 1 MiB total that elsewhere's 2 MiB already exceeds.
  MemoryBudget budget({1u << 20, 64u << 20});
  // Another call is past the total and holds the overdraft until the test lets it go.
  auto elsewhere = MemoryBudget::Account::Draw(budget.Open(), nullptr, 2u << 20);
  ASSERT_TRUE(elsewhere.ok());
  // A first estimate of 256 KiB, which cannot be reserved while the budget is over its total.
  auto costs = TestCosts(256u << 10);
  auto account = budget.Open();
  // The call runs on its own thread because it blocks; the scope binds account to that thread,
  // where the client looks for it.
  auto call = std::async(std::launch::async, [&] {
    MemoryBudget::Scope bound(account);
    // The shared costs, the tool key whose estimate is reserved, and a null context.
    auto client = NewAgentClient(Config(server.url()), Admission{costs, kAdmittedTool, nullptr});
    return client->SystemOverview();
  });
  // Blocks until one call waits on the budget, for up to 5 seconds.
  ASSERT_TRUE(budget.WaitForWaiting(1, std::chrono::seconds(5)));
  // The call is still blocked 50 ms later.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(server.seen().empty()) << "the request went out before the call was admitted";

  // Releasing the other charge makes room for the waiting reservation.
  elsewhere->Release();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Kept in an optional so the result can be destroyed at a chosen point below.
  std::optional<Result<json::Document>> got = call.get();
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ(**got, J(R"({"ok":1})"));
  EXPECT_EQ(server.seen().size(), 1u);
  // The reservation lives with the answer, within which its reply is built, and goes with it.
  EXPECT_GE(account->Held(), 256u << 10);
  // Destroying the result releases the answer and its reservation together.
  got.reset();
  EXPECT_EQ(account->Held(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// A call that asks again while its first answer is still held (its reply not yet written) goes
// within the admission it has: it neither waits for a second one nor is refused.
TEST(ClientAdmissionTest, AnExchangeWhileTheCallsEarlierAnswerIsHeldGoesWithinItsAdmission) {
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  MemoryBudget budget({1u << 20, 64u << 20});
  auto account = budget.Open();
  std::optional<Result<json::Document>> first, second;
  {
    MemoryBudget::Scope bound(account);
    // The first estimate, 512 KiB, fits the 1 MiB total when nothing else is held.
    auto client =
        NewAgentClient(Config(server.url()), Admission{TestCosts(512u << 10), kAdmittedTool, nullptr});
    first = client->SystemOverview();
    ASSERT_TRUE(first->ok()) << first->error().message();
    // The rest of the budget is held elsewhere: a second admission could not be made now.
    auto elsewhere = MemoryBudget::Account::Draw(budget.Open(), nullptr, 2u << 20);
    ASSERT_TRUE(elsewhere.ok());
    // Same client and thread while first's documents still live; a fresh reservation would have to
    // wait, since elsewhere leaves no room.
    second = client->SystemOverview();
    ASSERT_TRUE(second->ok()) << second->error().message();
  }
  EXPECT_EQ(**second, J(R"({"ok":1})"));
  EXPECT_EQ(server.seen().size(), 2u);
  first.reset();
  second.reset();
  EXPECT_EQ(account->Held(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// The wait for admission ends with the call's own context or with the time limit, with the
// transport's usual text: nothing was sent, nothing stays held.
TEST(ClientAdmissionTest, AWaitingCallWhoseContextEndsFailsUnsentAndHoldsNothing) {
  struct Case {
    const char* name;
    int64_t timeout_seconds;
    bool cancel;                   // the call is withdrawn while it waits
    std::chrono::milliseconds deadline;  // the call's own deadline (0: none)
    const char* message;
  } cases[] = {
      {"withdrawn", 30, true, std::chrono::milliseconds(0),
       "network error: waiting for memory to read the answer: context canceled"},
      {"the call's own deadline", 30, false, std::chrono::milliseconds(200),
       "network error: waiting for memory to read the answer: context deadline exceeded"},
      {"the time limit", 1, false, std::chrono::milliseconds(0),
       "network error: waiting for memory to read the answer: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(AnswerOk);
    ASSERT_TRUE(server.ok());
    MemoryBudget budget({1u << 20, 64u << 20});
    auto elsewhere = MemoryBudget::Account::Draw(budget.Open(), nullptr, 2u << 20);
    ASSERT_TRUE(elsewhere.ok());
    // Either a context with its own deadline or one that ends only when cancel is called; both
    // forms give the context and its cancel function.
    auto [ctx, cancel] = c.deadline.count() > 0
                             ? Context::WithTimeout(Context::Background(), c.deadline)
                             : Context::WithCancel(Context::Background());
    auto account = budget.Open();
    // ctx = ctx copies the context into the lambda, since a structured binding cannot be captured
    // in C++17.
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      MemoryBudget::Scope bound(account);
      // A 30-second limit in the first two cases leaves only the context to end the wait; the
      // third uses 1 second.
      auto client = NewAgentClient(Config(server.url(), c.timeout_seconds),
                                   Admission{TestCosts(64u << 10), kAdmittedTool, ctx});
      return client->SystemOverview();
    });
    ASSERT_TRUE(budget.WaitForWaiting(1, std::chrono::seconds(5)));
    // Cancelling only once the call is known to wait makes the withdrawn case end the wait itself.
    if (c.cancel) cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Result<json::Document> got = call.get();
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(e.Message, c.message);
    // Status 0: no request went out, so no answer came back.
    EXPECT_EQ(e.StatusCode, 0);
    EXPECT_TRUE(e.Response.is_null());
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(account->Held(), 0u);
    EXPECT_EQ(budget.Waiting(), 0u);
    // The budget holds exactly elsewhere's 2 MiB: the ended call left no reservation behind.
    EXPECT_EQ(budget.Held(), 2u << 20);
  }
}

// What an answer cost (its content and what parsing it held, at the most) is what the next call
// of the tool reserves, once the answer's documents are gone; an answer cut short says nothing.
TEST(ClientAdmissionTest, WhatAWholeAnswerCostIsWhatTheNextCallReserves) {
  // 1,048,576 characters: the content and the parsed string each hold about a megabyte, which puts
  // the recorded cost between 2 and 3 MiB.
  const std::string megabyte(1u << 20, 'x');
  struct Case {
    const char* name;
    std::string answer;  // the raw HTTP answer
    size_t at_least;     // the estimate afterwards, in this range
    size_t below;
  } cases[] = {
      {"small answer: the floor",
       "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n{\"success\":true,\"data\":1}", 4096, 4097},
      {"a megabyte of text, parsed",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(megabyte.size() + 26) +
           "\r\n\r\n{\"success\":true,\"data\":\"" + megabyte + "\"}",
       2u << 20, 3u << 20},
      {"cut short: nothing recorded",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"success\":true,\"data\":\"", 512u << 10,
       (512u << 10) + 1},
  };
  // A fresh budget, server and costs per case, so one case's record cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the whole raw answer at once, including the cut one that ends before its announced
    // length.
    RawServer server([&c](int fd, const std::string&) { RawServer::Write(fd, c.answer); });
    ASSERT_TRUE(server.ok());
    MemoryBudget budget({64u << 20, 64u << 20});
    // A first estimate of 512 KiB; the cut case expects the estimate to stay exactly this.
    auto costs = TestCosts(512u << 10);
    auto account = budget.Open();
    {
      MemoryBudget::Scope bound(account);
      // The result is dropped at once; the cost is recorded once its documents are gone, before
      // the estimate is read below.
      auto client = NewAgentClient(Config(server.url()), Admission{costs, kAdmittedTool, nullptr});
      (void)client->SystemOverview();
    }
    // Nothing stays charged after the scope.
    EXPECT_EQ(account->Held(), 0u);
    // For the small answer the estimate lands exactly on the 4096 floor, since the range below is
    // [4096, 4097).
    const size_t estimate = costs->Estimate(kAdmittedTool);
    EXPECT_GE(estimate, c.at_least);
    EXPECT_LT(estimate, c.below);
  }
}

TEST(ClientAnswerTest, RedirectsAreFollowedUpToTen) {
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res) {
    // 302 to a path on the same server, so the token goes along.
    if (req.path == "/v1/agent/system/overview") {
      res.set_redirect("/v1/agent/quotas/current", 302);
    } else if (req.path == "/v1/agent/generation/active") {
      // Redirects to itself.
      res.set_redirect("/v1/agent/generation/active", 307);  // a loop
    } else {
      AnswerOk(req, res);
    }
  });
  ASSERT_TRUE(server.ok());
  const AgentClient client = Client(Config(server.url()));

  auto followed = client.SystemOverview();
  ASSERT_TRUE(followed.ok()) << followed.error().message();
  EXPECT_EQ(*followed, J(R"({"ok":1})"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The second recorded request is the followed one.
  EXPECT_EQ(seen[1].target, "/v1/agent/quotas/current");
  EXPECT_EQ(seen[1].headers.count("X-Agent-Token"), 1u);

  auto loop = client.ActiveGenerationTasks();
  const AgentSDKError& e = SDKError(loop);
  EXPECT_EQ(e.StatusCode, 0);
  EXPECT_TRUE(e.Response.is_null());
  EXPECT_EQ(e.Message.rfind("network error: ", 0), 0u) << e.Message;
  // Two from the first call, then 11 for the loop: the first request plus ten followed redirects;
  // the eleventh redirect is not followed and the call fails as a network error with status 0.
  EXPECT_EQ(server.seen().size(), 2u + 11u);  // the first request and ten redirects
}

// A redirect to another origin (here another port) is followed without the token; the other
// identity headers, the method rules and the redirect's own origin are as before.
TEST(ClientRedirectTest, TokenStaysOnItsOrigin) {
  // Answers everything with the envelope, so each hop that lands here returns {"ok":1}.
  LoopbackServer other([](const httplib::Request& req, httplib::Response& res) { AnswerOk(req, res); });
  ASSERT_TRUE(other.ok());
  LoopbackServer home([&other](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/agent/system/overview") {
      // An absolute URL on another port is another origin.
      res.set_redirect(other.url() + "/elsewhere", 302);
    } else if (req.path == "/v1/agent/projects") {
      // 303 after CreateProject's POST: followed as a GET with no body.
      res.set_redirect(other.url() + "/see-other", 303);
    } else if (req.path == "/v1/agent/projects/1/pipeline/run") {
      // 307 keeps both the POST method and the "{}" body.
      res.set_redirect(other.url() + "/again", 307);
    } else if (req.path == "/v1/agent/quotas/current") {
      // 301 to a path on the same origin: the token stays.
      res.set_redirect("/v1/agent/generation/active", 301);  // same origin
    } else {
      AnswerOk(req, res);
    }
  });
  ASSERT_TRUE(home.ok());
  const AgentClient client = Client(Config(home.url()));

  struct Hop {
    std::string label;
    std::function<Result<json::Document>()> call;
    // The server the hop finally lands on; its last recorded request is the one checked.
    const LoopbackServer* landed_on;
    std::string method;
    std::string target;
    std::string body;
    bool token;
  };
  const std::vector<Hop> hops = {
      {"302 elsewhere", [&] { return client.SystemOverview(); }, &other, "GET", "/elsewhere", "",
       false},
      {"303 after POST", [&] { return client.CreateProject("p", "i", 3, "", {}, {}); }, &other,
       "GET", "/see-other", "", false},
      {"307 keeps the POST", [&] { return client.PipelineRun(1, std::nullopt, std::nullopt); },
       &other, "POST", "/again", "{}", false},
      {"301 at home", [&] { return client.CurrentQuotas(); }, &home, "GET",
       "/v1/agent/generation/active", "", true},
  };
  for (const Hop& h : hops) {
    auto got = h.call();
    ASSERT_TRUE(got.ok()) << h.label << ": " << got.error().message();
    EXPECT_EQ(*got, J(R"({"ok":1})")) << h.label;
    // The hops run one after another, so the last request the landing server recorded belongs to
    // this hop.
    const SeenRequest req = h.landed_on->seen().back();
    EXPECT_EQ(req.method, h.method) << h.label;
    EXPECT_EQ(req.target, h.target) << h.label;
    EXPECT_EQ(req.body, h.body) << h.label;
    // The token must be absent on the other origin and present at home.
    EXPECT_EQ(req.headers.count("X-Agent-Token"), h.token ? 1u : 0u) << h.label;
    EXPECT_EQ(req.headers.count("X-Agent-Source"), 1u) << h.label;
    EXPECT_EQ(req.headers.count("X-Request-ID"), 1u) << h.label;
  }
  // Each request home received carried the token, including every first leg of a redirect.
  for (const SeenRequest& req : home.seen()) {
    EXPECT_EQ(req.headers.count("X-Agent-Token"), 1u) << req.target;
  }
}

// ---- Failures before or without an answer --------------------------------------------------------

TEST(ClientFailureTest, ClosedPortIsNetworkError) {
  // A port nothing listens on, so the connection is refused.
  const int port = ClosedPort();
  ASSERT_GT(port, 0);
  auto got = Client(Config("http://127.0.0.1:" + std::to_string(port))).ProjectStatus(1);
  const AgentSDKError& e = SDKError(got);
  // Status 0 and a null Response: nothing came back.
  EXPECT_EQ(e.StatusCode, 0);
  EXPECT_TRUE(e.Response.is_null());
  EXPECT_EQ(e.Message.rfind("network error: ", 0), 0u) << e.Message;
  // Some transport text must follow the prefix.
  EXPECT_GT(e.Message.size(), std::string("network error: ").size());
}

TEST(ClientFailureTest, SlowServerHitsTheTimeLimit) {
  // The gate holds the handler for up to 10 seconds, far past the client's 1-second limit.
  Gate release;
  std::atomic<bool> answered{false};
  LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
    release.Wait(std::chrono::seconds(10));
    answered = true;
    AnswerOk(req, res);
  });
  ASSERT_TRUE(server.ok());
  // Opening the gate in a destructor frees the handler even when an assertion below returns early,
  // so the server can shut down without waiting out the 10 seconds.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
  } open_on_exit{release};

  auto got = Client(Config(server.url(), /*timeout=*/1)).ProjectStatus(1);
  // answered still false shows the client returned before the handler finished, so the limit ended
  // the call.
  EXPECT_FALSE(answered) << "the client waited for the answer instead of giving up";
  const AgentSDKError& e = SDKError(got);
  EXPECT_EQ(e.StatusCode, 0);
  EXPECT_EQ(e.Message.rfind("network error: ", 0), 0u) << e.Message;
  EXPECT_NE(e.Message.find("imed out"), std::string::npos) << e.Message;
}

TEST(ClientFailureTest, UnusableURLsAndBodies) {
  // No scheme (an empty base URL), a broken host: refused before anything is sent.
  for (const std::string base : {"", "http://[::1", "http://exa mple"}) {
    auto got = Client(Config(base)).SystemOverview();
    const AgentSDKError& e = SDKError(got);
    EXPECT_EQ(e.StatusCode, 0) << base;
    // The message names the full URL that failed, base and path joined, as parse "<url>": followed
    // by the reason.
    EXPECT_EQ(e.Message.rfind("parse \"" + base + "/v1/agent/system/overview\": ", 0), 0u)
        << e.Message;
  }
  // A scheme other than http and https never reaches a transfer.
  auto file = Client(Config("file:///etc")).SystemOverview();
  // A file URL is turned down by the transport: a network error with status 0.
  const AgentSDKError& fe = SDKError(file);
  EXPECT_EQ(fe.StatusCode, 0);
  EXPECT_EQ(fe.Message.rfind("network error: ", 0), 0u) << fe.Message;

  // A number JSON cannot carry fails as the writer reports it, before any request.
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  const AgentClient client = Client(Config(server.url()));
  // NaN has no JSON form, so writing the body fails before a connection is made.
  auto nan = client.GenerateScript(1, 2, std::numeric_limits<double>::quiet_NaN());
  const AgentSDKError& ne = SDKError(nan);
  EXPECT_EQ(ne.StatusCode, 0);
  EXPECT_FALSE(ne.Message.empty());
  // The server received nothing.
  EXPECT_TRUE(server.seen().empty());
}

TEST(ClientFailureTest, AnOptionLibcurlRefusesFailsTheExchangeUnsent) {
  // libcurl refuses a URL longer than it takes in (the service client's own URL check refuses
  // it first, so the transport is asked directly). The exchange names the option, sends nothing,
  // and the handle it used serves the next exchange normally.
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  // The transport under AgentClient, used directly with its own 10-second limit.
  const http::Client transport(std::chrono::seconds(10));
  // Nine million a's make the URL longer than libcurl accepts.
  const std::string url = server.url() + "/" + std::string(9'000'000, 'a');
  http::Request request;
  request.method = "GET";
  request.url = url;
  auto got = transport.Do(request);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("libcurl refused CURLOPT_URL: ", 0), 0u)
      << got.error().message().substr(0, 200);
  // Under 200 characters: the refused URL is not copied into the message.
  EXPECT_LT(got.error().message().size(), 200u);
  EXPECT_TRUE(server.seen().empty());
  const std::string fine = server.url() + "/v1/agent/system/overview";
  request.url = fine;
  // The same transport again after the refusal; this exchange succeeds with status 200.
  auto next = transport.Do(request);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

TEST(ClientFailureTest, HeaderInjectionIsRefused) {
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  pluginConfig config = Config(server.url());
  // A CR LF inside the value would end the header line and begin a new one; the client turns the
  // value down before any connection.
  config.Token = "tok\r\nX-Evil: 1";
  auto got = Client(config).SystemOverview();
  const AgentSDKError& e = SDKError(got);
  // The message names the header whose value was turned down.
  EXPECT_EQ(e.Message, "network error: invalid header field value for X-Agent-Token");
  EXPECT_TRUE(server.seen().empty());
}

// A call that must be turned down before sending, with err its exact plain message.
struct CheckCase {
  std::string label;
  std::function<Result<json::Document>(const AgentClient&)> call;
  std::string err;
};

TEST(ClientFailureTest, PayloadChecks) {
  using Objects = std::optional<std::vector<json::Object>>;
  using Texts = std::optional<std::vector<std::string>>;
  // Builds the optional list of module objects from JSON texts through Obj.
  auto modules = [](std::vector<std::string> items) {
    std::vector<json::Object> out;
    for (const auto& i : items) out.push_back(Obj(i));
    return Objects(out);
  };
  // These checks run in the client before anything is sent, and each failure is a plain error with
  // no AgentSDKError. Profiles must exist with at least one non-blank name; modules must exist,
  // with positive integer numbers and no repeats; an episode's own number must match the path's.
  const std::vector<CheckCase> cases = {
      {"synopsis no profiles",
       [](auto& c) { return c.ManualSynopsis(1, 1, "s", Objects(), Texts()); },
       "character_profiles must contain at least one character"},
      {"synopsis empty profiles",
       [](auto& c) { return c.ManualSynopsis(1, 1, "s", Objects({}), Texts()); },
       "character_profiles must contain at least one character"},
      {"synopsis blank name",
       [](auto& c) { return c.ManualSynopsis(1, 1, "s", Objects({Obj(R"({"name":"   "})")}), Texts()); },
       "character_profiles must include at least one non-empty name"},
      {"synopsis no names",
       [](auto& c) {
         // One profile with only an age and one with a null name: neither counts as named.
         return c.ManualSynopsis(1, 1, "s", Objects({Obj(R"({"age":3})"), Obj(R"({"name":null})")}),
                                 Texts());
       },
       "character_profiles must include at least one non-empty name"},
      {"modules none", [](auto& c) { return c.ManualOutlineModules(1, 1, Objects()); },
       "modules must contain at least one patch item"},
      {"modules empty", [](auto& c) { return c.ManualOutlineModules(1, 1, Objects({})); },
       "modules must contain at least one patch item"},
      {"modules duplicate",
       [&](auto& c) {
         // 1 and "1" are the same number once the text is read, so the second is a repeat.
         return c.ManualOutlineModules(1, 1, modules({R"({"module_num":1})", R"({"module_num":"1"})"}));
       },
       "duplicate module_num in modules: 1"},
      {"modules zero",
       [&](auto& c) { return c.ManualOutlineModules(1, 1, modules({R"({"module_num":0})"})); },
       "modules[0].module_num must be positive"},
      {"modules missing",
       [&](auto& c) {
         // Indexes in messages count from zero: the second item is modules[1].
         return c.ManualOutlineModules(1, 1, modules({R"({"module_num":2})", R"({"content":"x"})"}));
       },
       "modules[1] missing required field: module_num"},
      {"modules null",
       [&](auto& c) { return c.ManualOutlineModules(1, 1, modules({R"({"module_num":null})"})); },
       "modules[0].module_num must be positive"},
      {"modules text",
       [&](auto& c) {
         // "abc" cannot be read as a number and is reported as not positive rather than as
         // missing.
         return c.ManualOutlineModules(1, 1, modules({R"({"module_num":2})", R"({"module_num":"abc"})"}));
       },
       "modules[1].module_num must be positive"},
      {"modules bool",
       [&](auto& c) { return c.ManualOutlineModules(1, 1, modules({R"({"module_num":true})"})); },
       "modules[0].module_num must be positive"},
      {"modules negative",
       [&](auto& c) { return c.ManualOutlineModules(1, 1, modules({R"({"module_num":-2})"})); },
       "modules[0].module_num must be positive"},
      {"modules first failure wins",
       [&](auto& c) {
         // Items are checked in order: 2.5 becomes 2 and repeats the first item, which is reported
         // before the third item's missing field.
         return c.ManualOutlineModules(
             1, 1, modules({R"({"module_num":2})", R"({"module_num":2.5})", R"({})"}));
       },
       "duplicate module_num in modules: 2"},
      {"detail episode mismatch",
       [](auto& c) {
         // 4 in the episode against 3 in the path.
         const json::Object e = Obj(R"({"episode_number":4})");
         return c.ManualDetailEpisode(1, 1, 3, &e);
       },
       "episode.episode_number must match episode_number path param"},
      {"script episode mismatch as text",
       [](auto& c) {
         // " 4 " with blanks reads as 4 and is still compared with the path's 3.
         const json::Object e = Obj(R"({"episode_number":" 4 "})");
         return c.ManualScriptEpisode(1, 1, 3, &e);
       },
       "episode.episode_number must match episode_number path param"},
  };
  LoopbackServer server(AnswerOk);
  ASSERT_TRUE(server.ok());
  const AgentClient client = Client(Config(server.url()));
  for (const auto& c : cases) {
    auto got = c.call(client);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().message(), c.err) << c.label;
    EXPECT_EQ(got.error().detail<AgentSDKError>(), nullptr) << c.label << ": a plain error";
  }
  // None of the turned-down payloads reached the server.
  EXPECT_TRUE(server.seen().empty()) << "a refused payload was sent";
}

// ---- Connection reuse ----------------------------------------------------------------------------

TEST(ClientConnectionTest, ReusedAcrossClientsAndThreads) {
  // keep_alive_max 100 lets the server keep one connection open through all five requests.
  ServerOptions options;
  options.keep_alive_max = 100;
  LoopbackServer server(AnswerOk, options);
  ASSERT_TRUE(server.ok());

  const AgentClient first = Client(Config(server.url()));
  ASSERT_TRUE(first.ProjectStatus(1).ok());
  ASSERT_TRUE(first.ProjectStatus(2).ok());
  {
    // A different base, with a doubled trailing slash, and a different token, yet the same
    // connection: connections are not tied to one client or its token.
    pluginConfig other = Config(server.url() + "//");
    other.Token = "another-token";
    const AgentClient second = Client(other);
    ASSERT_TRUE(second.SystemOverview().ok());
  }
  // A client made on another thread uses the same connection as well.
  std::thread elsewhere([&] {
    const AgentClient third = Client(Config(server.url()));
    EXPECT_TRUE(third.CurrentQuotas().ok());
  });
  elsewhere.join();
  ASSERT_TRUE(first.ProjectVersions(3).ok());

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& req : seen) {
    // remote_port is the client's end; the same port for all five means no new connection was
    // opened.
    EXPECT_EQ(req.remote_port, seen[0].remote_port) << req.target << " came on a new connection";
  }
}

TEST(ClientConnectionTest, ParallelCallsAllComplete) {
  ServerOptions options;
  options.keep_alive_max = 100;
  LoopbackServer server(AnswerOk, options);
  ASSERT_TRUE(server.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each with their own client make ten calls; ids t*100+i keep every target
    // distinct.
    threads.emplace_back([&, t] {
      const AgentClient client = Client(Config(server.url()));
      for (int i = 0; i < 10; ++i) {
        if (!client.ProjectStatus(t * 100 + i).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // All forty requests arrived.
  EXPECT_EQ(server.seen().size(), 40u);
}

// ---- Proxies -------------------------------------------------------------------------------------

// A proxy named by the environment sees every request it carries, the token included. The
// service on a loopback address is always reached directly, whatever the environment names.
TEST(ClientProxyTest, LoopbackHostsNeverGoThroughTheEnvironmentsProxy) {
  // The proxy answers every request with this envelope, so a call that went through it returns
  // "proxied".
  const std::string proxied = R"({"success":true,"data":"proxied"})";
  RawServer proxy([&](int fd, const std::string&) {
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(proxied.size()) + "\r\nConnection: close\r\n\r\n" +
                             proxied);
  });
  ASSERT_TRUE(proxy.ok());
  LoopbackServer service(AnswerOk);
  ASSERT_TRUE(service.ok());
  const std::string port = std::to_string(service.port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());

  struct Case {
    const char* variable;                 // libcurl's names for a plain-HTTP proxy
    std::optional<std::string> no_proxy;  // what the environment exempts itself
  };
  // no_proxy unset, naming other hosts, and empty: none of them exempts loopback, so only the
  // client's own rule keeps those calls direct. Lower- and upper-case all_proxy are both tried.
  const Case cases[] = {
      {"http_proxy", std::nullopt},
      {"http_proxy", "other.example,.internal"},
      {"all_proxy", std::nullopt},
      {"ALL_PROXY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " no_proxy=" + c.no_proxy.value_or("<unset>"));
    // ScopedEnv sets or unsets the variable for this iteration and restores it afterwards;
    // NO_PROXY is unset so only no_proxy applies.
    ScopedEnv lower("no_proxy", c.no_proxy);
    ScopedEnv upper("NO_PROXY", std::nullopt);
    ScopedEnv via(c.variable, proxy_url);

    // The proxy is in use: a host that is not loopback goes through it (and never resolves).
    auto far = Client(Config("http://plotra.example:8080")).SystemOverview();
    // The far host is never resolved; the proxy answers for it.
    ASSERT_TRUE(far.ok()) << far.error().message();
    EXPECT_EQ(*far, Value("proxied"));
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A request through an HTTP proxy names the absolute URL on its request line, so the proxy's
    // recorded bytes contain it.
    EXPECT_NE(proxy.requests()[0].find("http://plotra.example:8080/"), std::string::npos);

    // Both the loopback address and the name localhost must go direct.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const size_t before = service.seen().size();
      auto near = Client(Config("http://" + host + ":" + port)).SystemOverview();
      EXPECT_TRUE(near.ok()) << host << ": " << near.error().message();
      EXPECT_EQ(service.seen().size(), before + 1) << host << " did not reach the service";
    }
    EXPECT_EQ(proxy.requests().size(), 1u) << "a loopback call went to the proxy";
    // Empties the proxy's record for the next case.
    proxy.Clear();
  }
}

// ---- Construction and the helpers ----------------------------------------------------------------

TEST(NewAgentClientTest, Settings) {
  // An empty token, blanks, and a tab with an ideographic space (U+3000) all count as blank, so
  // construction fails with a plain error.
  for (const char* token : {"", "   ", "\t\u3000"}) {
    pluginConfig c = Config("http://h");
    c.Token = token;
    auto got = NewAgentClient(c);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Plotra token 未配置，请先调用 plotra_set_token。");
    EXPECT_EQ(got.error().detail<AgentSDKError>(), nullptr);
  }
  struct Case {
    std::string base;
    int64_t timeout;
    std::string source;
    std::string op;
    std::string want_base;
    std::chrono::milliseconds want_timeout;
    std::string want_source;
    std::string want_op;
  };
  // The base loses surrounding blanks and trailing slashes; a time limit of zero or below becomes
  // 30 seconds; a blank source becomes "agent"; the operator is trimmed and may end up empty; an
  // empty base stays empty.
  const std::vector<Case> cases = {
      {" http://h:1// ", 0, " ", "  ", "http://h:1", std::chrono::seconds(30), "agent", ""},
      {"http://h/base/", -4, "cli", " me ", "http://h/base", std::chrono::seconds(30), "cli", "me"},
      {"", 5, "s", "o", "", std::chrono::seconds(5), "s", "o"},
  };
  for (const auto& c : cases) {
    pluginConfig config = Config(c.base, c.timeout);
    config.Source = c.source;
    config.Operator = c.op;
    const AgentClient client = Client(config);
    EXPECT_EQ(client.baseURL(), c.want_base);
    EXPECT_EQ(client.timeout(), c.want_timeout);
    EXPECT_EQ(client.source(), c.want_source);
    EXPECT_EQ(client.operatorName(), c.want_op);
  }
}

TEST(BuildURLTest, Table) {
  struct Case {
    std::string base;
    std::string path;
    std::string query;  // JSON object text, "" for none
    std::string want;
  };
  // Trailing slashes trimmed, null values dropped, keys sorted and escaped like values, blanks as
  // +. The parsed 1000000 is written 1e+06, its + escaped as %2B. A query in the path merges with
  // the new one winning and repeats dropped, an undecodable pair is dropped, and a fragment
  // follows the query.
  const std::vector<Case> cases = {
      {"http://h//", "/v1/agent/projects", "", "http://h/v1/agent/projects"},
      {"http://h", "/v1/agent/projects", "{}", "http://h/v1/agent/projects"},
      {"http://h", "/p", R"({"x":null})", "http://h/p"},
      {"http://h", "/p", R"({"b":2,"a":"x y","c":false})", "http://h/p?a=x+y&b=2&c=false"},
      {"http://h", "/p", R"({"n":2.5,"big":1000000,"neg":-3})", "http://h/p?big=1e%2B06&n=2.5&neg=-3"},
      {"http://h", "/p", R"({"k":"a&b=c/中~-_."})", "http://h/p?k=a%26b%3Dc%2F%E4%B8%AD~-_."},
      {"http://h", "/p", R"({"名 字":"v"})", "http://h/p?%E5%90%8D+%E5%AD%97=v"},
      {"http://h", "/p?z=1&a=old&a=older", R"({"a":"new"})", "http://h/p?a=new&z=1"},
      {"http://h", "/p?z=1&bad=%zz", R"({"a":1})", "http://h/p?a=1&z=1"},
      {"http://h", "/p#frag", R"({"a":1})", "http://h/p?a=1#frag"},
      {"http://h:8080/base", "/p", R"({"a":true})", "http://h:8080/base/p?a=true"},
  };
  for (const auto& c : cases) {
    const AgentClient client = Client(Config(c.base));
    json::Object query;
    if (!c.query.empty()) query = Obj(c.query);
    // A null pointer means no query at all.
    auto got = client.buildURL(c.path, c.query.empty() ? nullptr : &query);
    ASSERT_TRUE(got.ok()) << c.base << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << c.path << " " << c.query;
  }
  // Integers the plugin made are written in decimal, never in exponent form.
  const json::Object ints{{"page", int64_t{1000000}}};
  // An int64 value is written in full decimal, unlike the parsed 1000000 above.
  EXPECT_EQ(*Client(Config("http://h")).buildURL("/p", &ints), "http://h/p?page=1000000");

  // The URL is parsed only when there is a query: a broken base fails only then.
  const AgentClient broken = Client(Config("http://[::1"));
  // With no query the base is not parsed, so even the broken base yields a URL.
  EXPECT_TRUE(broken.buildURL("/p", nullptr).ok());
  const json::Object q{{"a", int64_t{1}}};
  auto failed = broken.buildURL("/p", &q);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("parse \"http://[::1/p\": ", 0), 0u)
      << failed.error().message();
}

TEST(HelpersTest, SafeJSONAndExtractMessage) {
  // Empty text becomes the empty object.
  EXPECT_EQ(safeJSON(""), J("{}"));
  EXPECT_EQ(safeJSON("[1]"), J("[1]"));
  EXPECT_EQ(safeJSON("null"), J("null"));
  // A bare number parses as a floating value.
  EXPECT_TRUE(safeJSON("3").is_number_float());
  // Text that is not one whole JSON value, blanks only or with trailing text included, is wrapped
  // as {"raw": text}.
  EXPECT_EQ(safeJSON("<p>"), J(R"({"raw":"<p>"})"));
  EXPECT_EQ(safeJSON("  "), J(R"({"raw":"  "})"));
  EXPECT_EQ(safeJSON(R"({"a":1} x)"), J(R"({"raw":"{\"a\":1} x"})"));

  // A string message is trimmed; a missing key, a non-string value, or a value that is not an
  // object gives "".
  EXPECT_EQ(extractMessage(J(R"({"message":"  x  "})")), "x");
  EXPECT_EQ(extractMessage(J(R"({"message":5})")), "");
  EXPECT_EQ(extractMessage(J(R"({"msg":"x"})")), "");
  EXPECT_EQ(extractMessage(J(R"(["message"])")), "");
  EXPECT_EQ(extractMessage(J(R"("message")")), "");
}

TEST(HelpersTest, RandomHexDigitsComeFromTheClock) {
  // Digits come from the lowest four bits upward: 0x1A2B3C4D gives d, 4, c, 3, b, 2, a, 1. Only as
  // many digits as asked are taken, so the upper half of the next value never shows.
  EXPECT_EQ(randomHex(8, 0x1A2B3C4D), "d4c3b2a1");
  EXPECT_EQ(randomHex(8, 0x7777'7777'1A2B'3C4D), "d4c3b2a1");
  EXPECT_EQ(randomHex(4, 0xABCD), "dcba");
  // Past the value's sixteen hex digits, 1 gives zeros while -1 still gives f for a seventeenth
  // digit.
  EXPECT_EQ(randomHex(18, 1), "100000000000000000");
  EXPECT_EQ(randomHex(17, -1), "fffffffffffffffff");
  EXPECT_EQ(randomHex(0, 5), "");
  // Without a second argument the result is still eight lower-case hex digits.
  EXPECT_TRUE(IsLowerHex(randomHex(8), 8));
}

TEST(HelpersTest, PathSegment) {
  // -, _, . and ~ pass through; a segment made only of dots has each dot encoded, while "..a" is
  // left as it is; % is encoded too, so "%2F" becomes "%252F" and cannot later read as a slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"synopsis", "synopsis"}, {"outline", "outline"}, {"detail", "detail"},
      {"script", "script"},     {"a-b_c.d~e", "a-b_c.d~e"}, {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},         {".", "%2E"},              {"...", "%2E%2E%2E"},
      {"..a", "..a"},           {"x?y", "x%3Fy"},          {"%2F", "%252F"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathSegment(in), want) << in;
}

TEST(HelpersTest, NormalizeCharacterProfile) {
  const std::string all_empty =
      R"({"age":"","behavior_triggers":"","education":"","experiences":"","gender":"","goal":"",)"
      R"("identity":"","name":"","persona":"","personality":"","relationship":"","strengths":"",)"
      R"("weaknesses":""})";
  // A null profile gives all thirteen fields as empty strings.
  EXPECT_EQ(*json::Marshal(Value(normalizeCharacterProfile(nullptr))), all_empty);

  struct Case {
    std::string in;
    std::string want_relationship;  // compact JSON of the value
    std::string want_triggers;
  };
  // An alias fills the canonical field only when that key is absent; a canonical key wins even
  // when null, and behaviorTriggers keeps its list value.
  const std::vector<Case> cases = {
      {R"({"relationshipText":"r"})", R"("r")", R"("")"},
      {R"({"relationship_text":"r"})", R"("r")", R"("")"},
      {R"({"relation":"r"})", R"("r")", R"("")"},
      {R"({"relationship":"own","relation":"alias"})", R"("own")", R"("")"},
      {R"({"relationship":null,"relation":"alias"})", "null", R"("")"},
      {R"({"behaviorTrigger":"t"})", R"("")", R"("t")"},
      {R"({"behaviorTriggers":["a"]})", R"("")", R"(["a"])"},
      {R"({"behavior_triggers":"own","behaviorTriggers":"alias"})", R"("")", R"("own")"},
  };
  for (const auto& c : cases) {
    const json::Object in = Obj(c.in);
    const json::Object before = in;
    const json::Object out = normalizeCharacterProfile(&in);
    // The input object is left as it was.
    EXPECT_EQ(in, before);
    EXPECT_EQ(out.size(), 13u) << c.in;
    EXPECT_EQ(*json::Marshal(out.at("relationship")), c.want_relationship) << c.in;
    EXPECT_EQ(*json::Marshal(out.at("behavior_triggers")), c.want_triggers) << c.in;
    for (const char* alias :
         {"relationshipText", "relationship_text", "relation", "behaviorTrigger", "behaviorTriggers"}) {
      EXPECT_EQ(out.count(alias), 0u) << c.in;
    }
  }
  const json::Object aged = Obj(R"({"name":"n","age":30})");
  // A numeric age stays a number.
  EXPECT_TRUE(normalizeCharacterProfile(&aged).at("age").is_number());
}

TEST(AgentSDKErrorTest, CarriedAsDetail) {
  // New builds an Error whose message is the text and whose detail carries the status and
  // Response.
  const Error e = AgentSDKError::New("boom", 502, J(R"({"raw":"x"})"));
  EXPECT_EQ(e.message(), "boom");
  const auto* d = e.detail<AgentSDKError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->StatusCode, 502);
  EXPECT_EQ(d->Response, J(R"({"raw":"x"})"));
  EXPECT_EQ(AgentSDKError::Text(d), "boom");
  // Text gives a default only for null; an empty Message stays empty.
  EXPECT_EQ(AgentSDKError::Text(nullptr), "agent sdk error");
  const AgentSDKError empty("", 0, nullptr);
  EXPECT_EQ(AgentSDKError::Text(&empty), "");
  // Only the error itself carries the detail, not one that wraps it.
  EXPECT_EQ(Error::Wrap("tool", e).detail<AgentSDKError>(), nullptr);
}

}  // namespace
}  // namespace ovrin::plotra
