// plugin-host with the real plotra-plugin: its tool list, a token stored through the host into
// the configuration file, the token kept off every output, and the README's tool table.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "../plotra/loopback_server.h"
#include "common/json.h"
#include "plotra_tools.h"
#include "process.h"
#include "service.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

// Lists the tools twice, as raw JSON definitions and as the text table, and checks both against
// the names the test library keeps. ToolNamesOf compares in order, so a tool that is renamed,
// added, dropped or moved fails here.
TEST(PlotraHostTest, ToolsListsEveryTool) {
  REQUIRE_PLOTRA_PLUGIN();
  const std::vector<std::string> names = ovrin::testing::PlotraToolNames();
  const RunResult r = RunToEnd(PlotraHost({"tools", "--json"}), 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto tools = json::Parse(r.out);
  ASSERT_TRUE(tools.ok() && tools->is_array()) << r.out;
  EXPECT_EQ(ovrin::testing::ToolNamesOf(*tools), names);
  // back() is the last definition, so this pins which tool closes the list and not only that it is
  // present.
  EXPECT_EQ(tools->back()["name"], "plotra_resume_script_generation");

  const RunResult table = RunToEnd(PlotraHost({"tools"}), 10s);
  ASSERT_EQ(table.status, 0) << table.err;
  // rfind with position 0 can only match at the very start, so the table must open with its count
  // line: with N names the output begins "N tools\n".
  EXPECT_EQ(table.out.rfind(std::to_string(names.size()) + " tools\n", 0), 0u) << table.out;
  // The block must appear verbatim, column padding included. A change in alignment, in a default,
  // or in an optional flag fails it.
  EXPECT_NE(table.out.find("plotra_list_projects\n    分页查询项目列表，可按关键词搜索。\n"
                           "    - page       integer  optional  default 1   页码\n"
                           "    - page_size  integer  optional  default 10  每页条数\n"
                           "    - search     string   optional              搜索关键词\n"),
            std::string::npos)
      << table.out;
  // An array parameter is shown with its element type, here array<string>, and its own column
  // width.
  EXPECT_NE(table.out.find("- scenes            array<string>  optional  场景数组"),
            std::string::npos)
      << table.out;
}

// The service is started with this token, so a call succeeds only once the plugin holds it. Every
// run names the same file, so each run sees what the one before it stored.
TEST(PlotraHostTest, SetTokenPersistsToTheConfigFileOwnerOnly) {
  REQUIRE_PLOTRA_PLUGIN();
  const std::string token = "persisted-token-5e7d21";
  DevService service(token);
  ASSERT_TRUE(service.up()) << service.Log();
  TempDir dir;
  const std::string file = dir.File("plotra.json");

  // Without a token the plugin says what to do.
  const RunResult before =
      RunToEnd(PlotraHost({"--config-file", file, "call", "plotra_system_overview"}), 10s);
  // Exit status 1 is a failure the tool itself answered with. The host uses 2 for words it refused
  // before the plugin ran, and 3 for a plugin that could not run.
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.out, "error: Plotra token 未配置，请先调用 plotra_set_token。\n");

  // timeout=5 is typed as text on the command line. The check against 5.0 below shows it lands in
  // the file as a JSON number, not the string "5".
  const RunResult set = RunToEnd(PlotraHost({"--config-file", file, "call", "plotra_set_token",
                                             "token=" + token, "base_url=" + service.url(),
                                             "timeout=5"}),
                                 10s);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Plotra token 已更新，base_url=" + service.url() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so 0600 means read and write for the owner
  // and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = json::Parse(ReadFile(file));
  ASSERT_TRUE(stored.ok()) << ReadFile(file);
  EXPECT_EQ((*stored)["token"], token);
  EXPECT_EQ((*stored)["base_url"], service.url());
  EXPECT_EQ((*stored)["timeout"], 5.0);

  // The next run reads the file and reaches the service with the stored token.
  const RunResult after =
      RunToEnd(PlotraHost({"--config-file", file, "call", "plotra_system_overview"}), 10s);
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("Plotra 开发替身服务"), std::string::npos) << after.out;

  // The shell's config command shows what the host keeps, masked.
  const RunResult shell = RunToEnd(PlotraHost({"--config-file", file, "shell"}), 10s, "config\n");
  EXPECT_EQ(shell.status, 0) << shell.err;
  // The mask keeps the first four and the last four characters, so "persisted-token-5e7d21" is
  // shown as "pers...7d21".
  EXPECT_NE(shell.out.find(R"("token": "pers...7d21")"), std::string::npos) << shell.out;

  // All four runs, on both streams, must be free of the clear token, including the run whose
  // arguments carried it.
  for (const RunResult* r : {&before, &set, &after, &shell}) {
    EXPECT_EQ(r->out.find(token), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find(token), std::string::npos) << r->err;
  }
}

TEST(PlotraHostTest, TraceMasksTheTokenInEveryFrame) {
  REQUIRE_PLOTRA_PLUGIN();
  const std::string token = "trace-token-0a1b2c3d";
  DevService service(token);
  ASSERT_TRUE(service.up()) << service.Log();
  TempDir dir;
  const RunResult r = RunToEnd(
      PlotraHost({"--trace", "--config-file", dir.File("c.json"), "call", "plotra_set_token",
                  "token=" + token, "base_url=" + service.url()}),
      10s);
  ASSERT_EQ(r.status, 0) << r.err;
  // The token travels in the tool's arguments, the configuration patch and the host's answer.
  size_t masked = 0;
  // Counts each occurrence of the masked token field by restarting the search one byte past every
  // hit. Here "trace-token-0a1b2c3d" masks to "trac...2c3d".
  for (size_t pos = r.err.find(R"("token":"trac...2c3d")"); pos != std::string::npos;
       pos = r.err.find(R"("token":"trac...2c3d")", pos + 1)) {
    ++masked;
  }
  EXPECT_GE(masked, 3u) << r.err;
  // The configuration patch must be among the traced frames, so one of the masked copies counted
  // above travels in plugin.config.update.
  EXPECT_NE(r.err.find(R"("method":"plugin.config.update")"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
}

// The README's tool table is generated (make readme-tools); this keeps it from drifting.
TEST(PlotraHostTest, ReadmeToolTableMatchesThePlugin) {
  REQUIRE_PLOTRA_PLUGIN();
  const std::string readme = ReadFile(SourcePath("README.md"));
  const std::string begin = "<!-- tools:begin -->\n";
  const std::string end = "<!-- tools:end -->";
  // begin includes its line break and end does not. The compared span therefore starts on the line
  // after the begin marker and runs, with the table's last line break, up to the end marker.
  const size_t b = readme.find(begin);
  const size_t e = readme.find(end);
  ASSERT_NE(b, std::string::npos) << "README.md has no tools:begin marker";
  ASSERT_NE(e, std::string::npos) << "README.md has no tools:end marker";
  // --no-config-file keeps any stored settings out of the run, so the generated table depends only
  // on the plugin's definitions.
  const RunResult r = RunToEnd(PlotraHost({"-q", "--no-config-file", "tools", "--markdown"}), 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readme.substr(b + begin.size(), e - b - begin.size()), r.out)
      << "README.md's tool table is out of date: run make readme-tools";
}

// The README's prose says how many tools the plugin offers and how many operations the service
// answers (the catalogue's rows); `make readme-tools` writes those numbers with the table.
TEST(PlotraHostTest, ReadmeCountsMatchTheCatalogue) {
  // There is no REQUIRE_PLOTRA_PLUGIN here: both counts come from the name lists the test library
  // holds, so this test runs without the plugin binary.
  const std::string readme = ReadFile(SourcePath("README.md"));
  const size_t b = readme.find("<!-- tools:begin -->");
  const size_t e = readme.find("<!-- tools:end -->");
  ASSERT_TRUE(b != std::string::npos && e != std::string::npos && b < e);
  // The table is cut out, but the end marker stays in the prose. Its " tools" has no number before
  // it, so the scan below skips it.
  const std::string prose = readme.substr(0, b) + readme.substr(e);
  const std::map<std::string, size_t> want{
      {"tools", ovrin::testing::PlotraToolNames().size()},
      {"operations", ovrin::testing::CatalogueToolNames().size()}};
  // Letters, digits and underscore count as part of a word. This is used at both edges of a match.
  const auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  // Scanned by hand, not with std::regex: in this suite's unity build under ThreadSanitizer its
  // instantiations would stand in for cpp-httplib's own (uninstrumented) ones, and TSan would
  // report the library's client threads.
  size_t seen = 0;
  for (const auto& [word, count] : want) {
    // Each whole word, preceded by a blank and a number.
    const std::string tail = " " + word;
    // Worked example: in "offers 12 tools." the search stops on the blank before "tools", and "."
    // ends the word. The digits walk back over "12", and the blank before "1" makes it a whole
    // number, so "12" is compared with the count.
    for (size_t at = prose.find(tail); at != std::string::npos; at = prose.find(tail, at + 1)) {
      const size_t end = at + tail.size();
      // A longer word such as "toolset" or "tools_x" continues past the match and is skipped.
      if (end < prose.size() && word_char(prose[end])) continue;
      size_t digits = at;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(prose[digits - 1]))) --digits;
      // Skipped when no digit comes before the blank, as in "the tools", or when the number is
      // glued to a word, as in "v2 tools".
      if (digits == at || (digits > 0 && word_char(prose[digits - 1]))) continue;
      ++seen;
      EXPECT_EQ(prose.substr(digits, at - digits), std::to_string(count))
          << "README.md says \"" << prose.substr(digits, end - digits)
          << "\": run make readme-tools";
    }
  }
  // Without this, a reworded README with no counts at all would pass because the loop checked
  // nothing.
  EXPECT_GT(seen, 0u) << "README.md names no count";
}

TEST(PlotraHostTest, TraceShowsEachHttpExchangeWithoutTheToken) {
  REQUIRE_PLOTRA_PLUGIN();
  const std::string token = "http-trace-token-77aa";
  DevService service(token);
  ASSERT_TRUE(service.up()) << service.Log();
  const RunResult r =
      RunToEnd(PlotraCall(service, "plotra_list_projects", {"search=长安"}), 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  // The untraced run must carry no exchange records; only the second run adds --trace.
  EXPECT_EQ(r.err.find("http.exchange"), std::string::npos) << "debug records without --trace";

  std::vector<std::string> traced = PlotraCall(service, "plotra_list_projects", {"search=长安"});
  // --trace becomes the second element of the argument list PlotraCall built, ahead of the
  // remaining words.
  traced.insert(traced.begin() + 1, "--trace");
  const RunResult t = RunToEnd(traced, 10s);
  ASSERT_EQ(t.status, 0) << t.err;
  std::vector<std::string> exchanges;
  std::istringstream lines(t.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" DEBUG http.exchange ") != std::string::npos) exchanges.push_back(line);
  }
  // One tool call here makes exactly one HTTP request, so exactly one exchange line is expected.
  ASSERT_EQ(exchanges.size(), 1u) << t.err;
  const std::string& line = exchanges[0];
  // The "[plugin] " prefix shows the record came from the plugin's standard error and was relayed
  // by the host.
  EXPECT_EQ(line.rfind("[plugin] ", 0), 0u) << line;
  // The URL carries page=1 and page_size=10, although only search was given, and the search text
  // percent-encoded as UTF-8. ms= and bytes= are only checked for presence since their values
  // vary.
  for (const std::string& part :
       {std::string(" method=GET "),
        " url=\"" + service.url() + "/v1/agent/projects?page=1&page_size=10&search=%E9%95%BF%E5%AE%89\" ",
        std::string(" status=200 "), std::string(" ms="), std::string(" bytes=")}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_EQ(t.err.find(token), std::string::npos) << t.err;
}

// "2024.10" and "1.0" look like numbers. Read as JSON they would become 2024.1 and 1 and lose
// their text, so the listing must show them exactly as typed.
TEST(PlotraHostTest, TextParametersReachTheServiceAsTyped) {
  REQUIRE_PLOTRA_PLUGIN();
  DevService service("typing-token-1234");
  ASSERT_TRUE(service.up()) << service.Log();
  const RunResult created = RunToEnd(
      PlotraCall(service, "plotra_create_project",
                 {"project_name=2024.10", "user_inspiration=1.0", "episode_count=2", "scenes=天台,街角"}),
      10s);
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const RunResult found =
      RunToEnd(PlotraCall(service, "plotra_list_projects", {"search=2024.10"}), 10s);
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find(R"("project_name": "2024.10")"), std::string::npos) << found.out;
  // The search the service echoes back must also be the unchanged text.
  EXPECT_NE(found.out.find(R"("search": "2024.10")"), std::string::npos) << found.out;

  // A misspelt parameter stops the call before the plugin or the service sees it.
  const RunResult misspelt =
      RunToEnd(PlotraCall(service, "plotra_list_projects", {"pgae=2"}), 10s);
  // Status 2 is the host refusing the words before the plugin runs. The suggestion names the
  // closest declared parameter.
  EXPECT_EQ(misspelt.status, 2);
  EXPECT_NE(misspelt.err.find(R"(plotra_list_projects has no parameter "pgae"; did you mean page?)"),
            std::string::npos)
      << misspelt.err;
  const RunResult unknown = RunToEnd(PlotraCall(service, "list_projects", {}), 10s);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find(R"(unknown tool "list_projects"; did you mean plotra_list_projects?)"),
            std::string::npos)
      << unknown.err;
  // Only the create and the first list reach the service. Waiting for two requests and then
  // finding exactly two shows the misspelt and unknown calls sent nothing.
  ASSERT_TRUE(service.WaitForRequests(2));
  EXPECT_EQ(service.Requests().size(), 2u) << service.Log();
}

TEST(PlotraHostTest, FailuresAPersonCanActOn) {
  REQUIRE_PLOTRA_PLUGIN();
  // A reason phrase with terminal control characters is shown escaped, never obeyed.
  plotra::testing::RawServer server([](int fd, const std::string&) {
    plotra::testing::RawServer::Write(
        fd, "HTTP/1.1 500 \x1b[31mred\x1b]0;title\x07\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(server.ok());
  const RunResult red = RunToEnd(PlotraHost({"--config", "base_url=" + server.url(), "--config",
                                             "token=control-token-1", "call",
                                             "plotra_system_overview"}),
                                 15s);
  EXPECT_EQ(red.status, 1) << red.err;
  // Neither a raw ESC nor a raw BEL may reach standard output.
  EXPECT_EQ(red.out.find('\x1b'), std::string::npos) << red.out;
  EXPECT_EQ(red.out.find('\x07'), std::string::npos) << red.out;
  EXPECT_EQ(red.out.rfind("error: 500 \\u001b[31mred\\u001b]0;title\\u0007\nstatus: 500\n", 0), 0u)
      << red.out;

  // No service at the address: the error, then where to look; no "status: 0", no "response: null".
  const RunResult down = RunToEnd(PlotraHost({"--config", "base_url=http://127.0.0.1:1", "--config",
                                              "token=network-token-1", "call",
                                              "plotra_system_overview"}),
                                  15s, "", {{"https_proxy", "http://someone:pw@proxy.test:3128"}});
  EXPECT_EQ(down.status, 1) << down.err;
  EXPECT_EQ(down.out.rfind("error: network error: ", 0), 0u) << down.out;
  EXPECT_NE(down.out.find("\nhint: no answer from the service; is it running at "
                          "http://127.0.0.1:1? Check http:// against https:// in base_url; proxy "
                          "variables in effect: https_proxy=http://proxy.test:3128.\n"),
            std::string::npos)
      << down.out;
  // A failure to connect must not be reported as an HTTP status of 0.
  EXPECT_EQ(down.out.find("status: 0"), std::string::npos) << down.out;
  EXPECT_EQ(down.out.find("someone:pw"), std::string::npos) << down.out;
}

// A service that takes the connection and the request and never answers: the plugin's own time
// limit (its timeout setting) ends the call before plugin-host's, which by default is longer, and
// the hint says what happened.
TEST(PlotraHostTest, ASilentServiceIsReportedByThePluginsOwnTimeOut) {
  REQUIRE_PLOTRA_PLUGIN();
  // The handler polls for up to 200 rounds of 100 ms, about 20 s, and returns as soon as recv sees
  // the peer close (0) or fail. It never writes an answer.
  plotra::testing::RawServer silent([](int fd, const std::string&) {
    // Until the client gives up and closes (bounded: the plugin's limit is 1 s).
    for (int i = 0; i < 200; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char c = 0;
        if (::recv(fd, &c, 1, 0) <= 0) return;
      }
    }
  });
  ASSERT_TRUE(silent.ok());
  // timeout=1 sets the plugin's limit for one request to 1 s, well under the host's default and
  // under the test's 20 s bound.
  const RunResult r = RunToEnd(PlotraHost({"--config", "base_url=" + silent.url(), "--config",
                                           "token=silent-token-1", "--config", "timeout=1",
                                           "call", "plotra_system_overview"}),
                               20s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("error: network error: Operation timed out after ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nhint: connected to " + silent.url() +
                       ", but no answer came within 1 s (the plugin's time limit for one "
                       "request, its timeout setting)"),
            std::string::npos)
      << r.out;
  // Had the host's own limit fired first, its no-answer message would appear here.
  EXPECT_EQ(r.err.find("plugin did not answer"), std::string::npos) << r.err;
}

// The README's way of storing a token without putting it on a command line.
TEST(PlotraHostTest, SetTokenFromStandardInputKeepsItOffTheCommandLine) {
  REQUIRE_PLOTRA_PLUGIN();
  const std::string token = "stdin-token-4c2b19";
  DevService service(token);
  ASSERT_TRUE(service.up()) << service.Log();
  TempDir dir;
  // token=@/dev/stdin makes the host read the value from that file, which is the run's input here,
  // so the token is never among the process arguments.
  const RunResult set = RunToEnd(PlotraHost({"call", "plotra_set_token", "token=@/dev/stdin",
                                             "base_url=" + service.url()}),
                                 10s, token, {{"XDG_CONFIG_HOME", dir.path()}});
  ASSERT_EQ(set.status, 0) << set.err;
  // With XDG_CONFIG_HOME set and no --config-file, the stored file lands under plugin-host/ with
  // the plugin's name.
  const std::string file = dir.File("plugin-host/plotra.json");
  EXPECT_EQ(json::Parse(ReadFile(file)).value()["token"], token);
  const RunResult after = RunToEnd(PlotraHost({"call", "plotra_system_overview"}), 10s, "",
                                   {{"XDG_CONFIG_HOME", dir.path()}});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  // The second run finds the stored token through the same XDG_CONFIG_HOME, and its output must
  // still not show it.
  EXPECT_EQ(after.out.find(token), std::string::npos);
}

}  // namespace
}  // namespace ovrin::tools::e2e
