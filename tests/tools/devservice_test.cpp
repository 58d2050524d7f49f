// The stand-in service through the real plugin: every operation's happy path once, the token
// check, unknown projects, writes that change reads, and the request log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "devservice/routes.h"
#include "plotra_tools.h"
#include "process.h"
#include "service.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

// Token every DevService in this file is started with. The log test searches the service's whole
// log for it, so it has to be a string distinctive enough not to turn up there by chance.
constexpr const char* kToken = "devservice-test-token-9f3a";

// One catalogue operation. It holds the tool to run and its arguments, the request line the
// service should log for it, and a fragment that must appear in the tool's output.
struct Op {
  std::string tool;
  std::vector<std::string> args;
  // Compared with RequestOf's result after the test appends " 200", so it holds the method and
  // path only, with no query string.
  std::string request;  // "METHOD path" as the service logs it
  std::string shows;    // a piece of the tool's output
};

// One row per catalogue operation, run in this order against one fresh service: reads look at
// the seeded project 1; writes work on the project that row 28 creates (id 3), so later rows
// build on earlier ones (its first script version gets the id 1002, after the seeded 1001).
const std::vector<Op>& Operations() {
  // A function-local static, built once on first use. The catalogue check and the run loop read
  // the same vector and so see the same rows in the same order, which the write rows rely on.
  static const std::vector<Op> ops = {
      {"plotra_system_overview", {}, "GET /v1/agent/system/overview", "Plotra 开发替身服务"},
      {"plotra_list_projects", {"page=1", "page_size=5", "search=长安"}, "GET /v1/agent/projects",
       "重生之我在长安当县令"},
      {"plotra_project_status", {"project_id=1"}, "GET /v1/agent/projects/1/status",
       "\"current_stage\": \"script\""},
      {"plotra_pipeline_status", {"project_id=1"}, "GET /v1/agent/projects/1/pipeline/status",
       "\"status\": \"completed\""},
      {"plotra_project_versions", {"project_id=1"}, "GET /v1/agent/projects/1/versions",
       "\"source\": \"manual\""},
      {"plotra_version_diff",
       {"project_id=1", "stage=synopsis", "from_version=1", "to_version=2"},
       "GET /v1/agent/projects/1/versions/synopsis/diff", "\"field\": \"story_outline\""},
      {"plotra_project_snapshot", {"project_id=1"}, "GET /v1/agent/projects/1/snapshot", "沈砚"},
      {"plotra_list_synopsis_versions", {"project_id=1"},
       "GET /v1/agent/projects/1/synopsis/versions", "\"total\": 2"},
      {"plotra_synopsis_version", {"project_id=1", "version_number=2"},
       "GET /v1/agent/projects/1/synopsis/versions/2", "大理寺公堂"},
      {"plotra_synopsis_version_character_count", {"project_id=1", "version_number=2"},
       "GET /v1/agent/projects/1/synopsis/versions/2/characters/count", "\"count\": 3"},
      {"plotra_synopsis_version_character",
       {"project_id=1", "version_number=2", "character_order=2"},
       "GET /v1/agent/projects/1/synopsis/versions/2/characters/2", "崔婉"},
      {"plotra_list_outline_versions", {"project_id=1"},
       "GET /v1/agent/projects/1/outline/versions", "\"module_count\": 3"},
      {"plotra_outline_version", {"project_id=1", "version_number=1"},
       "GET /v1/agent/projects/1/outline/versions/1", "key_conflict"},
      {"plotra_outline_version_module_count", {"project_id=1", "version_number=1"},
       "GET /v1/agent/projects/1/outline/versions/1/modules/count", "\"count\": 3"},
      {"plotra_outline_version_module", {"project_id=1", "version_number=1", "module_num=2"},
       "GET /v1/agent/projects/1/outline/versions/1/modules/2", "对手设局"},
      {"plotra_list_detail_versions", {"project_id=1"},
       "GET /v1/agent/projects/1/detail/versions", "\"episode_count\": 6"},
      {"plotra_detail_version", {"project_id=1", "version_number=1", "page=2", "page_size=2"},
       "GET /v1/agent/projects/1/detail/versions/1", "第3集"},
      {"plotra_detail_version_episode_count", {"project_id=1", "version_number=1"},
       "GET /v1/agent/projects/1/detail/versions/1/episodes/count", "\"count\": 6"},
      {"plotra_detail_version_episode", {"project_id=1", "version_number=1", "episode_number=3"},
       "GET /v1/agent/projects/1/detail/versions/1/episodes/3", "第3集"},
      {"plotra_list_script_versions", {"project_id=1"},
       "GET /v1/agent/projects/1/scripts/versions", "\"version_id\": 1001"},
      {"plotra_script_version", {"project_id=1", "version_number=1"},
       "GET /v1/agent/projects/1/scripts/versions/1", "长安县衙·日·内"},
      {"plotra_script_version_episode_count", {"project_id=1", "version_number=1"},
       "GET /v1/agent/projects/1/scripts/versions/1/episodes/count", "\"count\": 6"},
      {"plotra_script_version_episode", {"project_id=1", "version_number=1", "episode_number=6"},
       "GET /v1/agent/projects/1/scripts/versions/1/episodes/6", "第6集"},
      {"plotra_current_quotas", {}, "GET /v1/agent/quotas/current", "开发版"},
      {"plotra_active_generation_tasks", {}, "GET /v1/agent/generation/active", "\"total\": 0"},
      {"plotra_generation_logs", {"page_size=5", "generation_type=script"},
       "GET /v1/agent/logs/generation", "\"generation_type\": \"script\""},
      {"plotra_action_logs", {"action_type=manual.synopsis"}, "GET /v1/agent/logs/actions",
       "手工修订 synopsis"},

      {"plotra_create_project",
       {R"({"project_name": "咖啡馆的秘密", "user_inspiration": "社恐店主与常客的双向暗恋",
            "episode_count": 4, "scenes": ["咖啡馆", "天台"]})"},
       "POST /v1/agent/projects", "\"project_id\": 3"},
      {"plotra_select_project_tags", {"project_id=3", R"(selected_tags=[{"id":1,"name":"甜宠"}])"},
       "POST /v1/agent/projects/3/tags", "甜宠"},
      {"plotra_pipeline_run", {"project_id=3", "stage=synopsis"},
       "POST /v1/agent/projects/3/pipeline/run", "\"stage\": \"synopsis\""},
      {"plotra_generate_synopsis", {"project_id=3", R"(event_card_sequence=["初遇","误会"])"},
       "POST /v1/agent/projects/3/generation/synopsis", "\"version_number\": 2"},
      {"plotra_generate_outline", {"project_id=3", "base_synopsis_version_number=2"},
       "POST /v1/agent/projects/3/generation/outline", "\"base_version_number\": 2"},
      {"plotra_generate_detail", {"project_id=3"}, "POST /v1/agent/projects/3/generation/detail",
       "\"stage\": \"detail\""},
      {"plotra_generate_script",
       {"project_id=3", "detail_version_number=1", "episode_duration_minutes=1.5"},
       "POST /v1/agent/projects/3/generation/script", "\"version_id\": 1002"},
      {"plotra_rollback_version", {"project_id=3", "stage=synopsis", "version_number=1"},
       "POST /v1/agent/projects/3/versions/synopsis/1/rollback", "\"previous_version\": 2"},
      {"plotra_manual_synopsis",
       {"project_id=3", "base_version_number=1", "story_outline=店主终于开口",
        R"(character_profiles=[{"name":"小满","relation":"暗恋常客"}])"},
       "POST /v1/agent/projects/3/manual/synopsis", "\"version_number\": 3"},
      {"plotra_manual_outline",
       {"project_id=3", "base_version_number=1",
        R"(story_outline_modules=[{"module_num":1,"content":"重写第一幕"}])"},
       "POST /v1/agent/projects/3/manual/outline", "\"version_number\": 2"},
      {"plotra_manual_outline_module",
       {"project_id=3", "base_version_number=1", "module_num=1", "content=新的第一幕"},
       "POST /v1/agent/projects/3/manual/outline/versions/1/modules/1", "\"module_num\": 1"},
      {"plotra_manual_outline_modules",
       {"project_id=3", "base_version_number=1", R"(modules=[{"module_num":2,"ending_hook":"新钩子"}])"},
       "POST /v1/agent/projects/3/manual/outline/versions/1/modules/batch",
       "\"updated_modules\""},
      {"plotra_manual_detail",
       {"project_id=3", "base_version_number=1",
        R"(episode={"episode_number":2,"title":"重写的第二集"})"},
       "POST /v1/agent/projects/3/manual/detail", "\"episode_number\": 2"},
      {"plotra_manual_detail_episode",
       {"project_id=3", "base_version_number=1", "episode_number=1", R"(episode={"title":"新标题"})"},
       "POST /v1/agent/projects/3/manual/detail/versions/1/episodes/1", "\"episode_number\": 1"},
      {"plotra_manual_script",
       {"project_id=3", "base_version_number=1",
        R"(episode={"episode_number":1,"content":"新剧本"})"},
       "POST /v1/agent/projects/3/manual/script", "\"source\": \"manual\""},
      {"plotra_manual_script_episode",
       {"project_id=3", "base_version_number=1", "episode_number=2", R"(episode={"content":"改写"})"},
       "POST /v1/agent/projects/3/manual/script/versions/1/episodes/2", "\"episode_number\": 2"},
      {"plotra_stop_script_generation", {"version_id=1002"},
       "POST /v1/agent/generation/script/1002/stop", "\"status\": \"stopped\""},
      {"plotra_resume_script_generation",
       {"version_id=1002", "create_new_version=true", "start_episode=2"},
       "POST /v1/agent/generation/script/1002/resume", "\"status\": \"generating\""},
  };
  // Returned by reference: the vector lives until the program ends.
  return ops;
}

// "method=GET path=/v1/... status=200" out of one logged request line.
std::string RequestOf(const std::string& line) {
  // Finds " key=" with the leading space, so a key that ends another key's name cannot match. It
  // returns an empty string when the key is missing. Example: with key "method" and the text "...
  // method=GET path=...", start is at + 6 + 2, just past " method=", and the value runs up to the
  // next space, giving "GET". If the value ends the line, find gives npos and substr stops at the
  // end of the string.
  const auto field = [&](const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  };
  // For example "GET /v1/agent/quotas/current 200". A missing field leaves an empty piece between
  // the spaces, so a malformed log line makes the comparison fail rather than throw.
  return field("method") + " " + field("path") + " " + field("status");
}

TEST(DevServiceTest, EveryOperationAnswersThroughThePlugin) {
  REQUIRE_PLOTRA_PLUGIN();
  // One row here and one route there for each catalogue row.
  std::multiset<std::string> tools;
  // A multiset, so a tool listed twice here or missing here makes the sets differ, where a plain
  // set would hide a duplicate.
  for (const Op& op : Operations()) tools.insert(op.tool);
  const std::vector<std::string> catalogue = ovrin::testing::CatalogueToolNames();
  ASSERT_EQ(tools, std::multiset<std::string>(catalogue.begin(), catalogue.end()));
  // The route count must also equal the catalogue size, so the service cannot serve an operation
  // that has no row here.
  ASSERT_EQ(devservice::Routes().size(), catalogue.size());
  // A fresh service per test, so its seeded data is untouched and created ids start where the row
  // comments say (project 3, script version 1002).
  DevService service(kToken);
  ASSERT_TRUE(service.up()) << service.Log();

  // Running count of operations made so far. Each operation must raise the service's request count
  // by exactly one.
  size_t done = 0;
  for (const Op& op : Operations()) {
    // Each call runs the plugin to its end under a 15 s limit, so a hung call fails this row
    // instead of the whole suite.
    const RunResult r = RunToEnd(PlotraCall(service, op.tool, op.args), 15s);
    EXPECT_EQ(r.status, 0) << op.tool << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(op.shows), std::string::npos) << op.tool << " printed:\n" << r.out;
    ++done;
    // An ASSERT, not an EXPECT: once the counts drift apart, every later row's size check would
    // fail too.
    ASSERT_TRUE(service.WaitForRequests(done)) << op.tool << " never reached the service";
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), done) << op.tool << " made more than one request";
    // back() is the request this row just made, since the size check above proved it was the only
    // new one.
    EXPECT_EQ(RequestOf(requests.back()), op.request + " 200") << op.tool;
  }
}

TEST(DevServiceTest, TokenAndUnknownProjectsAreRefusedWithAMessage) {
  REQUIRE_PLOTRA_PLUGIN();
  DevService service(kToken);
  ASSERT_TRUE(service.up()) << service.Log();
  // An empty token gives a normal answer (404 or 409) in every case but the first, so only the
  // first case is refused for its token.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string token;
    std::string out;
  };
  // Only the last case has a refused write, and it changes nothing. The seeded script version 1001
  // is not generating, so stopping it answers 409.
  const std::vector<Case> cases = {
      {"plotra_system_overview", {}, "wrong-token", "error: X-Agent-Token 无效或缺失\nstatus: 401\n"},
      {"plotra_project_status", {"project_id=999"}, "", "error: 项目不存在: 999\nstatus: 404\n"},
      {"plotra_synopsis_version", {"project_id=1", "version_number=9"}, "",
       "error: synopsis 版本不存在: 9\nstatus: 404\n"},
      {"plotra_outline_version_module", {"project_id=1", "version_number=1", "module_num=7"}, "",
       "error: 模块不存在: 7\nstatus: 404\n"},
      {"plotra_stop_script_generation", {"version_id=1001"}, "",
       "error: 脚本版本 1001 不在生成中\nstatus: 409\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunToEnd(PlotraCall(service, c.tool, c.args, c.token), 15s);
    // Exit status 1 is how the plugin reports a refused call. The successful calls in the other
    // tests expect 0.
    EXPECT_EQ(r.status, 1) << c.tool << "\n" << r.err;
    // A prefix comparison: the error and status lines come first, followed by the response body,
    // which the next two checks look for.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    EXPECT_NE(r.out.find("response: {"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"success\": false"), std::string::npos) << r.out;
  }
}

// Each pair reads, writes, then reads again on one fresh service, so the second read can only
// differ because of the write between them.
TEST(DevServiceTest, WritesChangeWhatReadsReturn) {
  REQUIRE_PLOTRA_PLUGIN();
  DevService service(kToken);
  ASSERT_TRUE(service.up()) << service.Log();
  const auto call = [&](const std::string& tool, std::vector<std::string> args) {
    const RunResult r = RunToEnd(PlotraCall(service, tool, std::move(args)), 15s);
    EXPECT_EQ(r.status, 0) << tool << "\n" << r.out << r.err;
    return r.out;
  };

  // In the seeded data, project 2 starts with a single synopsis version, and generating one makes
  // it two.
  EXPECT_NE(call("plotra_list_synopsis_versions", {"project_id=2"}).find("\"total\": 1"),
            std::string::npos);
  call("plotra_generate_synopsis", {"project_id=2"});
  EXPECT_NE(call("plotra_list_synopsis_versions", {"project_id=2"}).find("\"total\": 2"),
            std::string::npos);

  // The new name must be absent first, or the later find would pass without the create doing
  // anything.
  EXPECT_EQ(call("plotra_list_projects", {}).find("新建的项目"), std::string::npos);
  call("plotra_create_project",
       {"project_name=新建的项目", "user_inspiration=测试灵感", "episode_count=2"});
  EXPECT_NE(call("plotra_list_projects", {}).find("新建的项目"), std::string::npos);

  // Rolling project 1's synopsis back to version 1 must show up as "synopsis": 1 in the project's
  // status.
  call("plotra_rollback_version", {"project_id=1", "stage=synopsis", "version_number=1"});
  EXPECT_NE(call("plotra_project_status", {"project_id=1"}).find("\"synopsis\": 1"),
            std::string::npos);

  // On a fresh service the only script version is the seeded 1001, so this generation gets 1002.
  // That is why the stop call names 1002.
  call("plotra_generate_script", {"project_id=1", "detail_version_number=1"});
  EXPECT_NE(call("plotra_active_generation_tasks", {}).find("\"total\": 1"), std::string::npos);
  call("plotra_stop_script_generation", {"version_id=1002"});
  EXPECT_NE(call("plotra_active_generation_tasks", {}).find("\"total\": 0"), std::string::npos);
  // Stopping must also leave a log entry, and here it is found by filtering the generation logs on
  // status=stopped.
  EXPECT_NE(call("plotra_generation_logs", {"status=stopped"}).find("generation.stopped"),
            std::string::npos);
}

TEST(DevServiceTest, LogsOneLinePerRequestAndNeverTheToken) {
  REQUIRE_PLOTRA_PLUGIN();
  DevService service(kToken);
  ASSERT_TRUE(service.up()) << service.Log();
  // Two accepted requests, then a refused one: the service logs refused requests too.
  for (const char* tool : {"plotra_system_overview", "plotra_current_quotas"}) {
    EXPECT_EQ(RunToEnd(PlotraCall(service, tool, {}), 15s).status, 0);
  }
  // A wrong token makes the plugin exit 1, the same as the refusal test.
  EXPECT_EQ(RunToEnd(PlotraCall(service, "plotra_system_overview", {}, "bad-token"), 15s).status, 1);
  // Waits until all three requests are logged before reading them, so the count below sees each of
  // them.
  ASSERT_TRUE(service.WaitForRequests(3));
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The third line is the refused call, logged with its 401.
  EXPECT_EQ(RequestOf(requests[2]), "GET /v1/agent/system/overview 401");
  for (const auto& line : requests) {
    EXPECT_NE(line.find(" request_id=req-"), std::string::npos) << line;
  }
  // Neither the accepted token nor the rejected one may appear anywhere in the service's log.
  EXPECT_EQ(service.Log().find(kToken), std::string::npos) << service.Log();
  EXPECT_EQ(service.Log().find("bad-token"), std::string::npos) << service.Log();
}

TEST(DevServiceTest, APortInUseIsRefusedClearly) {
  DevService first(kToken);
  ASSERT_TRUE(first.up()) << first.Log();
  // The text after the last ':' in the service URL, i.e. the port it actually bound, taken from
  // the URL.
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  // A second service on the same port, run directly as a program with a 10 s limit.
  const RunResult second =
      RunToEnd({BinaryPath("plotra-devservice"), "--port", port, "--token", kToken}, 10s);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  // It must not print that it is listening before failing.
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
  EXPECT_EQ(second.err, "plotra-devservice: cannot listen on 127.0.0.1:" + port +
                            ": the port is in use (another plotra-devservice?); stop that "
                            "program, or pick another port with --port N (--port 0 picks a free "
                            "one)\n");

  // 70000 is above 65535, and a bad option exits with 2, which is distinct from the 1 for a port
  // in use.
  const RunResult range = RunToEnd({BinaryPath("plotra-devservice"), "--port", "70000"}, 10s);
  EXPECT_EQ(range.status, 2);
  EXPECT_NE(range.err.find("--port: must be a port number from 0 to 65535 (0 picks a free one), got "
                           "70000"),
            std::string::npos)
      << range.err;
}

// A hundred clients each keep one connection open and use it again only once all of them are
// connected: a service that gives each open connection a worker must have a hundred of them.
TEST(DevServiceTest, ServesAHundredConcurrentKeepAliveClients) {
  constexpr int kClients = 100;
  DevService service(kToken);
  ASSERT_TRUE(service.up()) << service.Log();
  const std::string host = "127.0.0.1";
  // httplib::Client takes the port as an int, so the URL's port text is converted.
  const int port = std::stoi(service.url().substr(service.url().rfind(':') + 1));

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It counts the clients that have made their first request and now hold their
  // connection open.
  int arrived = 0;
  std::atomic<int> first_answers{0};
  std::atomic<int> later_answers{0};
  // Predicate for the wait below; it must be read under mu.
  const auto all_arrived = [&] { return arrived == kClients; };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // One client per thread, each with its own keep-alive connection, so the service sees a
      // hundred open connections at once.
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      // Timeouts in seconds; they bound a client when the service never answers.
      client.set_connection_timeout(20);
      client.set_read_timeout(20);
      const httplib::Headers headers{{"X-Agent-Token", kToken}};
      const auto once = [&] {
        auto res = client.Get("/v1/agent/system/overview", headers);
        return res && res->status == 200;
      };
      // The first request opens the connection that the client then holds.
      if (once()) first_answers.fetch_add(1);
      {
        std::unique_lock<std::mutex> lock(mu);
        ++arrived;
        cv.notify_all();
        // Returns when all clients have arrived or after 40 s. Each arrival's notify_all re-checks
        // the predicate for every waiter, and the last arrival releases them all.
        cv.wait_for(lock, std::chrono::seconds(40), all_arrived);
      }
      // On a loaded machine the wait above may outlast the service's idle limit, which then
      // closes the connection; a client tries a closed connection once more, as libcurl does.
      for (int n = 0; n < 2; ++n) {
        // The second try runs only if the first fails. Each of the two rounds counts at most once,
        // so a full pass gives 2 * kClients.
        if (once() || once()) later_answers.fetch_add(1);
      }
    });
  }
  // Every thread must finish before the counts are read; the atomics carry their results out.
  for (auto& t : clients) t.join();
  // Every client got its first answer while all the others held their connections open.
  EXPECT_EQ(first_answers.load(), kClients);
  // Both later rounds of every client must have been answered, with at most one retry each.
  EXPECT_EQ(later_answers.load(), 2 * kClients);
}

}  // namespace
}  // namespace ovrin::tools::e2e
