// plugin-host with the real plotra-plugin: its tool list, a token stored through the host into
// the configuration file, the token kept off every output, and the README's tool table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "process.h"
#include "service.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlotraHostTest, ToolsListsTheFortySixTools) {
  REQUIRE_PLOTRA_PLUGIN();
  const RunResult r = RunToEnd(PlotraHost({"tools", "--json"}), 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto tools = json::Parse(r.out);
  ASSERT_TRUE(tools.ok() && tools->is_array()) << r.out;
  ASSERT_EQ(tools->size(), 46u);
  EXPECT_EQ(tools->front()["name"], "plotra_set_token");
  EXPECT_EQ(tools->back()["name"], "plotra_resume_script_generation");

  const RunResult table = RunToEnd(PlotraHost({"tools"}), 10s);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.rfind("46 tools\n", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("plotra_list_projects\n    分页查询项目列表，可按关键词搜索。\n"
                           "    - page       integer  optional  default 1   页码\n"
                           "    - page_size  integer  optional  default 10  每页条数\n"
                           "    - search     string   optional              搜索关键词\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("- scenes            array<string>  optional  场景数组"),
            std::string::npos)
      << table.out;
}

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
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.out, "error: Plotra token 未配置，请先调用 plotra_set_token。\n");

  const RunResult set = RunToEnd(PlotraHost({"--config-file", file, "call", "plotra_set_token",
                                             "token=" + token, "base_url=" + service.url(),
                                             "timeout=5"}),
                                 10s);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Plotra token 已更新，base_url=" + service.url() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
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
  EXPECT_NE(shell.out.find(R"("token": "pers...7d21")"), std::string::npos) << shell.out;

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
  for (size_t pos = r.err.find(R"("token":"trac...2c3d")"); pos != std::string::npos;
       pos = r.err.find(R"("token":"trac...2c3d")", pos + 1)) {
    ++masked;
  }
  EXPECT_GE(masked, 3u) << r.err;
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
  const size_t b = readme.find(begin);
  const size_t e = readme.find(end);
  ASSERT_NE(b, std::string::npos) << "README.md has no tools:begin marker";
  ASSERT_NE(e, std::string::npos) << "README.md has no tools:end marker";
  const RunResult r = RunToEnd(PlotraHost({"-q", "tools", "--markdown"}), 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readme.substr(b + begin.size(), e - b - begin.size()), r.out)
      << "README.md's tool table is out of date: run make readme-tools";
}

}  // namespace
}  // namespace ovrin::tools::e2e
