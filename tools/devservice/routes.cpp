#include "devservice/routes.h"

#include <chrono>
#include <ctime>
#include <functional>

#include "common/logger.h"

namespace ovrin::devservice {
namespace {

// What a matched request hands its operation: the numbers and the text in the path (in order),
// the query and the decoded body.
struct Args {
  // Integers from the path's placeholders, in pattern order; operations index them as n[0], n[1],
  // n[2].
  std::vector<int64_t> n;
  // The segment matched by "{stage}", empty when the pattern has none.
  std::string text;
  // Set by Dispatch only after a route matched, so QInt and QText are meant for use inside an
  // operation.
  const httplib::Request* req = nullptr;
  // Filled only for POST; GET routes see it default-constructed.
  json::Value body;

  std::optional<int64_t> QInt(const char* name) const;
  // An absent parameter reads as empty text, the same as one given empty.
  std::string QText(const char* name) const {
    return req->has_param(name) ? req->get_param_value(name) : std::string();
  }
};

std::optional<int64_t> ParseInt(const std::string& s) {
  // At most 18 characters keeps std::stoll in range: the largest accepted, 999999999999999999, is
  // below 2^63.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is rejected; a leading '+' or space fails the digit loop.
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

std::optional<int64_t> Args::QInt(const char* name) const {
  // Absent and non-integer both give nullopt; Dispatch has already refused non-integers for the
  // names in kIntegerParams.
  if (!req->has_param(name)) return std::nullopt;
  return ParseInt(req->get_param_value(name));
}

// Query parameters that must be integers when given; checked before any operation runs, so a
// bad one never half-runs a write.
constexpr const char* kIntegerParams[] = {"page",     "page_size", "from",    "to",
                                          "start_time", "end_time", "user_id",
                                          "base_synopsis_version_number"};

using Run = std::function<Reply(Store&, const Args&)>;

// One table row: the HTTP method, a path pattern with placeholders, and the operation to run on a
// match.
struct Route {
  std::string method;
  std::string pattern;
  Run run;
};

Reply Diff(Store& s, const Args& a) {
  const auto from = a.QInt("from");
  const auto to = a.QInt("to");
  // from and to have no defaults; missing either answers 400 before the store is called. n[0] is
  // the project and text the stage.
  if (!from || !to) return Reply::Fail(400, "缺少参数 from 或 to");
  return s.VersionDiff(a.n[0], a.text, *from, *to);
}

LogQuery ReadLogQuery(const Args& a, std::initializer_list<const char*> text_filters) {
  LogQuery q;
  // page defaults to 1 and page_size to 20, while time and user filters stay unset when absent.
  q.page = a.QInt("page").value_or(1);
  q.page_size = a.QInt("page_size").value_or(20);
  q.start_time = a.QInt("start_time");
  q.end_time = a.QInt("end_time");
  q.user_id = a.QInt("user_id");
  for (const char* key : text_filters) {
    // A text filter is copied only when present, so an absent key never becomes an empty match.
    if (a.req->has_param(key)) q.match[key] = a.QText(key);
  }
  return q;
}

// The stage pages of the four stages share their shapes; only the path's stage word differs
// ("scripts" for the script stage's reads).
void AddStageReads(std::vector<Route>& r, const std::string& stage, const std::string& word,
                   const std::string& part) {
  // For the script stage, word "scripts" gives .../scripts/versions while `stage` stays "script"
  // for the store.
  const std::string base = "/v1/agent/projects/{project_id}/" + word + "/versions";
  r.push_back({"GET", base, [stage](Store& s, const Args& a) {
                 return s.ListVersions(a.n[0], stage);
               }});
  // Only detail and script versions pass page and page_size on; the other stages get nullopt
  // whatever the query holds.
  const bool paged = stage == "detail" || stage == "script";
  r.push_back({"GET", base + "/{version_number}", [stage, paged](Store& s, const Args& a) {
                 return s.Version(a.n[0], stage, a.n[1], paged ? a.QInt("page") : std::nullopt,
                                  paged ? a.QInt("page_size") : std::nullopt);
               }});
  // "count" would fail the integer placeholder of the next route, so the two never compete for a
  // path.
  r.push_back({"GET", base + "/{version_number}/" + part + "/count",
               [stage](Store& s, const Args& a) { return s.PartCount(a.n[0], stage, a.n[1]); }});
  // n[0] is the project, n[1] the version number, n[2] the part number.
  r.push_back({"GET", base + "/{version_number}/" + part + "/{number}",
               [stage](Store& s, const Args& a) { return s.Part(a.n[0], stage, a.n[1], a.n[2]); }});
}

const std::vector<Route>& Table() {
  // The function-local static is initialised once, even with concurrent first callers, and is
  // never freed, so references into it stay valid for the process's life.
  static const std::vector<Route>* table = [] {
    auto* r = new std::vector<Route>();
    const std::string P = "/v1/agent/projects/{project_id}";
    r->push_back({"GET", "/v1/agent/system/overview",
                  [](Store& s, const Args&) { return s.SystemOverview(); }});
    r->push_back({"GET", "/v1/agent/projects", [](Store& s, const Args& a) {
                    return s.ListProjects(a.QInt("page").value_or(1),
                                          a.QInt("page_size").value_or(10), a.QText("search"));
                  }});
    r->push_back({"GET", P + "/status", [](Store& s, const Args& a) {
                    return s.ProjectStatus(a.n[0]);
                  }});
    r->push_back({"GET", P + "/pipeline/status", [](Store& s, const Args& a) {
                    return s.PipelineStatus(a.n[0]);
                  }});
    r->push_back({"GET", P + "/versions", [](Store& s, const Args& a) {
                    return s.ProjectVersions(a.n[0]);
                  }});
    // Diff reads the stage from {stage} as text and the project id as n[0].
    r->push_back({"GET", P + "/versions/{stage}/diff", Diff});
    r->push_back({"GET", P + "/snapshot", [](Store& s, const Args& a) {
                    return s.ProjectSnapshot(a.n[0]);
                  }});
    AddStageReads(*r, "synopsis", "synopsis", "characters");
    AddStageReads(*r, "outline", "outline", "modules");
    AddStageReads(*r, "detail", "detail", "episodes");
    AddStageReads(*r, "script", "scripts", "episodes");
    r->push_back({"GET", "/v1/agent/quotas/current",
                  [](Store& s, const Args&) { return s.CurrentQuotas(); }});
    r->push_back({"GET", "/v1/agent/generation/active",
                  [](Store& s, const Args&) { return s.ActiveGenerationTasks(); }});
    r->push_back({"GET", "/v1/agent/logs/generation", [](Store& s, const Args& a) {
                    return s.GenerationLogs(ReadLogQuery(
                        a, {"generation_type", "event_type", "resource_type", "status"}));
                  }});
    r->push_back({"GET", "/v1/agent/logs/actions", [](Store& s, const Args& a) {
                    return s.ActionLogs(
                        ReadLogQuery(a, {"action_type", "event_type", "resource_type", "status"}));
                  }});

    r->push_back({"POST", "/v1/agent/projects",
                  [](Store& s, const Args& a) { return s.CreateProject(a.body); }});
    r->push_back({"POST", P + "/tags", [](Store& s, const Args& a) {
                    return s.SelectProjectTags(a.n[0], a.body);
                  }});
    r->push_back({"POST", P + "/pipeline/run", [](Store& s, const Args& a) {
                    return s.PipelineRun(a.n[0], a.body);
                  }});
    // {stage} is text, not a number, so n[1] here is the version number.
    r->push_back({"POST", P + "/versions/{stage}/{version_number}/rollback",
                  [](Store& s, const Args& a) {
                    return s.RollbackVersion(a.n[0], a.text, a.n[1]);
                  }});
    r->push_back({"POST", P + "/generation/synopsis", [](Store& s, const Args& a) {
                    return s.GenerateSynopsis(a.n[0], a.body);
                  }});
    r->push_back({"POST", P + "/generation/outline", [](Store& s, const Args& a) {
                    // This generation takes its base version from the query, not the body; absent,
                    // it is passed as nullopt, though the body must still be a JSON object.
                    return s.GenerateOutline(a.n[0], a.QInt("base_synopsis_version_number"));
                  }});
    r->push_back({"POST", P + "/generation/detail", [](Store& s, const Args& a) {
                    return s.GenerateDetail(a.n[0], a.body);
                  }});
    r->push_back({"POST", P + "/generation/script", [](Store& s, const Args& a) {
                    return s.GenerateScript(a.n[0], a.body);
                  }});
    r->push_back({"POST", P + "/manual/synopsis", [](Store& s, const Args& a) {
                    return s.ManualSynopsis(a.n[0], a.body);
                  }});
    r->push_back({"POST", P + "/manual/outline", [](Store& s, const Args& a) {
                    return s.ManualOutline(a.n[0], a.body);
                  }});
    // "batch" before "{module_num}": a literal segment is tried first.
    r->push_back({"POST", P + "/manual/outline/versions/{base_version_number}/modules/batch",
                  [](Store& s, const Args& a) {
                    return s.ManualOutlineModules(a.n[0], a.n[1], a.body);
                  }});
    r->push_back({"POST", P + "/manual/outline/versions/{base_version_number}/modules/{module_num}",
                  [](Store& s, const Args& a) {
                    return s.ManualOutlineModule(a.n[0], a.n[1], a.n[2], a.body);
                  }});
    r->push_back({"POST", P + "/manual/detail", [](Store& s, const Args& a) {
                    return s.ManualEpisode(a.n[0], "detail", a.body);
                  }});
    r->push_back(
        {"POST", P + "/manual/detail/versions/{base_version_number}/episodes/{episode_number}",
         [](Store& s, const Args& a) {
           return s.ManualEpisodeAt(a.n[0], "detail", a.n[1], a.n[2], a.body);
         }});
    r->push_back({"POST", P + "/manual/script", [](Store& s, const Args& a) {
                    return s.ManualEpisode(a.n[0], "script", a.body);
                  }});
    r->push_back(
        {"POST", P + "/manual/script/versions/{base_version_number}/episodes/{episode_number}",
         [](Store& s, const Args& a) {
           return s.ManualEpisodeAt(a.n[0], "script", a.n[1], a.n[2], a.body);
         }});
    // These routes sit outside the project prefix, so n[0] is the version id.
    r->push_back({"POST", "/v1/agent/generation/script/{version_id}/stop",
                  [](Store& s, const Args& a) { return s.StopScriptGeneration(a.n[0]); }});
    r->push_back({"POST", "/v1/agent/generation/script/{version_id}/resume",
                  [](Store& s, const Args& a) {
                    return s.ResumeScriptGeneration(a.n[0], a.body);
                  }});
    return r;
  }();
  return *table;
}

// Empty segments are dropped: "/a//b/" gives {"a","b"} and "/" gives none.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Fills `args` when `path` fits `pattern`: "{stage}" takes any segment as text, every other
// "{...}" an integer, anything else itself.
bool Match(const std::string& pattern, const std::vector<std::string>& path, Args& args) {
  const std::vector<std::string> parts = Split(pattern);
  // Segment counts must agree, so a path with an extra segment never matches a shorter pattern.
  if (parts.size() != path.size()) return false;
  // Results go to a scratch Args, so a failed match leaves the caller's args untouched.
  Args out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // Split yields no empty segments, so front() always has a character.
    if (p.front() != '{') {
      if (p != path[i]) return false;
    } else if (p == "{stage}") {
      out.text = path[i];
    } else {
      // A non-integer segment is no match at all: "/v1/agent/projects/abc/status" fits no pattern
      // and answers 404, not 400.
      const auto n = ParseInt(path[i]);
      if (!n) return false;
      out.n.push_back(*n);
    }
  }
  args.n = std::move(out.n);
  args.text = std::move(out.text);
  return true;
}

bool SameToken(const std::string& got, const std::string& want) {
  // Constant time in the token's content: a stand-in, but it should not teach a timing leak.
  unsigned char diff = got.size() == want.size() ? 0 : 1;
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ want[i % (want.empty() ? 1 : want.size())]);
  }
  return diff == 0 && !want.empty();
}

void Answer(httplib::Response& res, const Reply& r) {
  // success follows a 2xx status, so the Reply's status alone decides it.
  json::Value envelope = json::Object{{"success", r.status >= 200 && r.status < 300},
                                      {"data", r.data},
                                      {"message", r.message}};
  auto text = json::Marshal(envelope);
  res.status = r.status;
  // When marshalling fails, a fixed failure body is sent, but res.status keeps the Reply's status.
  res.set_content(text.ok() ? *text : std::string(R"({"success":false,"message":"encode"})"),
                  "application/json; charset=utf-8");
}

Reply Dispatch(Store& store, const std::string& token, const httplib::Request& req) {
  // The token is checked before routing, so a bad token answers 401 even on an unknown path.
  if (!SameToken(req.get_header_value("X-Agent-Token"), token)) {
    return Reply::Fail(401, "X-Agent-Token 无效或缺失");
  }
  const std::vector<std::string> path = Split(req.path);
  bool path_known = false;
  // Routes are tried in table order, and the first whose pattern and method both fit runs.
  for (const Route& route : Table()) {
    Args args;
    if (!Match(route.pattern, path, args)) continue;
    // A pattern that fits with the wrong method is remembered, which turns the final 404 into 405.
    path_known = true;
    if (route.method != req.method) continue;
    // Checked for every matched route, even one that ignores the parameter: GET .../status?page=x
    // answers 400.
    for (const char* name : kIntegerParams) {
      if (req.has_param(name) && !ParseInt(req.get_param_value(name))) {
        return Reply::Fail(400, std::string("参数 ") + name + " 必须为整数");
      }
    }
    args.req = &req;
    if (req.method == "POST") {
      // An empty POST body counts as {}; anything else must parse to a JSON object, so an array or
      // bare number answers 400.
      auto body = json::Parse(req.body.empty() ? std::string_view("{}") : req.body);
      if (!body || !body->is_object()) return Reply::Fail(400, "请求体必须是 JSON 对象");
      args.body = std::move(*body);
    }
    // The store's clock is set to the current time in whole seconds just before each operation
    // runs.
    store.SetNow(static_cast<int64_t>(std::time(nullptr)));
    return route.run(store, args);
  }
  // Reached only when no route both matched and accepted the method.
  if (path_known) return Reply::Fail(405, "不支持的请求方法: " + req.method);
  return Reply::Fail(404, "接口不存在: " + req.method + " " + req.path);
}

}  // namespace

std::vector<RouteInfo> Routes() {
  std::vector<RouteInfo> out;
  // The table's order and patterns, without the operations.
  for (const Route& r : Table()) out.push_back({r.method, r.pattern});
  return out;
}

void InstallRoutes(httplib::Server& server, std::shared_ptr<Store> store, std::string token) {
  const Logger log = Logger::Default().With({{"component", "plotra-devservice"}});
  // The store is captured by shared_ptr and the token by value, so the handler keeps both alive as
  // long as the server holds it.
  auto handler = [store, token = std::move(token), log](const httplib::Request& req,
                                                         httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = Dispatch(*store, token, req);
    Answer(res, reply);
    // The elapsed time covers dispatch and encoding, not the send, which happens after the handler
    // returns.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // A missing X-Request-ID is logged as "-".
    const std::string request_id = req.get_header_value("X-Request-ID");
    log.Info("request", {{"method", req.method},
                         {"path", req.path},
                         {"status", reply.status},
                         {"request_id", request_id.empty() ? std::string("-") : request_id},
                         {"ms", static_cast<int64_t>(took.count())}});
  };
  // The same handler takes every path for these five methods. Since the table has only GET and
  // POST rows, PUT, PATCH and DELETE end in 405 or 404 after the token check.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
}

}  // namespace ovrin::devservice
