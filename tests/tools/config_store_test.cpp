// The configuration file that several plugin-host processes share: updates written as changes
// under the file's lock (nobody's keys lost, no start-up snapshot written back), a symbolic link
// kept a link. First the ConfigStore itself, from threads; then the real binaries, as processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "plugin-host/config_store.h"
#include "process.h"
#include "sync.h"

namespace ovrin::tools {
namespace {

using namespace std::chrono_literals;
using e2e::ModeOf;
using e2e::ReadFile;
using e2e::TempDir;

json::Object FileObject(const std::string& path) {
  auto parsed = json::Parse(ReadFile(path));
  if (!parsed.ok() || !parsed->is_object()) return {{"unreadable", ReadFile(path)}};
  return parsed->get<json::Object>();
}

// Names in a folder, to see that no temporary file was left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigStoreTest, ConcurrentWritersKeepEveryKey) {
  TempDir dir;
  const std::string file = dir.File("shared.json");
  std::ofstream(file) << R"({"base_url": "http://before"})";
  constexpr int kWriters = 4;
  constexpr int kUpdates = 25;
  // Each opened before anyone writes: each holds the same start-up picture of the file.
  std::vector<std::unique_ptr<ConfigStore>> stores;
  for (int w = 0; w < kWriters; ++w) {
    auto store = ConfigStore::Open(file, {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    stores.push_back(std::make_unique<ConfigStore>(std::move(*store)));
  }
  testing::Failures failures;
  testing::Latch start(1);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      if (!start.Wait(10s)) return failures.Add("start never came");
      for (int i = 0; i < kUpdates; ++i) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto merged = stores[w]->Apply({{key, i}});
        if (!merged) return failures.Add(merged.error().message());
        // The run's configuration after an update is the file as it was just written.
        if (!merged->contains(key) || !merged->contains("base_url")) {
          return failures.Add("the merged configuration lacks " + key);
        }
      }
    });
  }
  start.CountDown();
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.All(), std::vector<std::string>{});

  const json::Object stored = FileObject(file);
  EXPECT_EQ(stored.size(), size_t{kWriters * kUpdates + 1}) << ReadFile(file);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kUpdates; ++i) {
      const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(stored.count(key), 1u) << key;
    }
  }
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"shared.json"});
}

// One store, updated from several threads at once (a host answering updates beside a shell that
// stores a secret): every key reaches the file, and the run's configuration ends as the file does,
// none of it undone by an update that reached the file earlier.
TEST(ConfigStoreTest, ThreadsSharingOneStoreEndWithTheFile) {
  TempDir dir;
  const std::string file = dir.File("one.json");
  auto store = ConfigStore::Open(file, {});
  ASSERT_TRUE(store.ok()) << store.error().message();
  constexpr int kThreads = 4;
  constexpr int kUpdates = 20;
  testing::Failures failures;
  testing::Latch start(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (!start.Wait(10s)) return failures.Add("start never came");
      for (int i = 0; i < kUpdates; ++i) {
        // The same key from every thread too: whichever write reached the file last must win.
        auto merged = store->Apply({{"t" + std::to_string(t) + "-" + std::to_string(i), i},
                                    {"last", t * 1000 + i}});
        if (!merged) return failures.Add(merged.error().message());
      }
    });
  }
  start.CountDown();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.All(), std::vector<std::string>{});
  const json::Object stored = FileObject(file);
  EXPECT_EQ(stored.size(), size_t{kThreads * kUpdates + 1}) << ReadFile(file);
  EXPECT_EQ(json::Value(store->Current()), json::Value(stored));
}

TEST(ConfigStoreTest, AnUpdateWritesItsKeysNotItsStartupPicture) {
  TempDir dir;
  const std::string file = dir.File("c.json");
  std::ofstream(file) << R"({"base_url": "http://old", "token": "t-old"})";
  // A long-running process (a shell, an MCP server) with a setting of its own for this run.
  auto long_running = ConfigStore::Open(file, {{"source", json::Value("cli")}});
  ASSERT_TRUE(long_running.ok());
  // Another terminal stores a new address meanwhile.
  auto other = ConfigStore::Open(file, {});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->Apply({{"base_url", "http://new"}}).ok());

  auto merged = long_running->Apply({{"token", "t-new"}});
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(FileObject(file),
            (json::Object{{"base_url", "http://new"}, {"token", "t-new"}}));
  // What the plugin gets back: the file as now, and the run's own setting on top.
  EXPECT_EQ(*merged,
            (json::Object{{"base_url", "http://new"}, {"source", "cli"}, {"token", "t-new"}}));
  EXPECT_EQ(long_running->Current(), *merged);

  // Once the plugin stores a key given for the run, the stored value is the one in force.
  merged = long_running->Apply({{"source", "stored"}});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)["source"], "stored");
  EXPECT_EQ(FileObject(file)["source"], "stored");

  // A file that became something else than an object meanwhile is not overwritten.
  std::ofstream(file, std::ios::trunc) << "[1, 2]";
  auto refused = long_running->Apply({{"token", "t-3"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "config file " + file + ": expected a JSON object");
  EXPECT_EQ(ReadFile(file), "[1, 2]");
  EXPECT_EQ(long_running->Current()["token"], "t-new");  // nothing changed
}

TEST(ConfigStoreTest, ASymbolicLinkStaysALink) {
  struct Case {
    std::string name;
    std::string link;                   // relative to the test's folder
    std::vector<std::string> chain;     // links from `link` on, each pointing at the next
    std::string target;                 // where the file really is (relative)
    std::string target_as_written;      // the last link's text
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"absolute", "home/plotra.json", {}, "dotfiles/plotra.json", "", true},
      {"relative", "home/plotra.json", {}, "dotfiles/plotra.json", "../dotfiles/plotra.json", true},
      {"chain", "home/plotra.json", {"home/middle.json"}, "dotfiles/plotra.json", "", true},
      {"dangling", "home/plotra.json", {}, "dotfiles/plotra.json", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.File("home"));
    std::filesystem::create_directories(dir.File("dotfiles"));
    const std::string target = dir.File(c.target);
    if (c.target_exists) std::ofstream(target) << R"({"keep": "me"})";
    std::vector<std::string> links{c.link};
    links.insert(links.end(), c.chain.begin(), c.chain.end());
    std::vector<std::string> texts;
    for (size_t i = 0; i < links.size(); ++i) {
      const bool last = i + 1 == links.size();
      std::string text = last ? (c.target_as_written.empty() ? target : c.target_as_written)
                              : dir.File(links[i + 1]);
      ASSERT_EQ(::symlink(text.c_str(), dir.File(links[i]).c_str()), 0) << links[i];
      texts.push_back(text);
    }

    auto store = ConfigStore::Open(dir.File(c.link), {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE(store->Apply({{"token", "through-the-link"}}).ok());

    for (size_t i = 0; i < links.size(); ++i) {
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_symlink(dir.File(links[i]), ec)) << links[i];
      EXPECT_EQ(std::filesystem::read_symlink(dir.File(links[i]), ec).string(), texts[i]);
    }
    json::Object want{{"token", "through-the-link"}};
    if (c.target_exists) want["keep"] = "me";
    EXPECT_EQ(FileObject(target), want);
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_EQ(Entries(dir.File("dotfiles")), std::vector<std::string>{"plotra.json"});
  }

  // A loop of links is an error, and nothing is written.
  TempDir dir;
  ASSERT_EQ(::symlink(dir.File("b").c_str(), dir.File("a").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("a").c_str(), dir.File("b").c_str()), 0);
  auto written = WriteFileAtomically(dir.File("a"), "{}\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(),
            "write config file " + dir.File("a") + ": too many levels of symbolic links");
}

}  // namespace

namespace e2e {
namespace {

std::vector<std::string> ExampleHost(std::vector<std::string> ours) {
  std::vector<std::string> argv{BinaryPath("plugin-host")};
  argv.insert(argv.end(), ours.begin(), ours.end());
  argv.push_back("--");
  argv.push_back(BinaryPath("example-plugin"));
  return argv;
}

TEST(ConfigFileTest, FourProcessesStoringAtOnceKeepEveryKey) {
  constexpr int kRounds = 3;
  constexpr int kProcesses = 4;
  TempDir dir;
  const std::string file = dir.File("shared.json");
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Proc>> procs;
    for (int p = 0; p < kProcesses; ++p) {
      procs.push_back(std::make_unique<Proc>(ExampleHost(
          {"--config-file", file, "call", "example_remember", "key=k" + std::to_string(p),
           "value=round" + std::to_string(round)})));
    }
    for (auto& p : procs) {
      EXPECT_EQ(p->Wait(20s), std::optional<int>(0)) << p->Err();
    }
    auto stored = json::Parse(ReadFile(file));
    ASSERT_TRUE(stored.ok()) << ReadFile(file);
    for (int p = 0; p < kProcesses; ++p) {
      EXPECT_EQ((*stored)["k" + std::to_string(p)], "round" + std::to_string(round))
          << "round " << round << ": " << ReadFile(file);
    }
  }
}

TEST(ConfigFileTest, ALongRunningShellKeepsWhatAnotherProcessStored) {
  TempDir dir;
  const std::string file = dir.File("c.json");
  std::ofstream(file) << R"({"base_url": "http://at-start"})";
  Proc shell(ExampleHost({"--config-file", file, "shell"}));
  shell.WriteStdin("config\n");
  ASSERT_TRUE(shell.WaitForOut(
      [](const std::string& out) { return out.find("http://at-start") != std::string::npos; }, 10s))
      << shell.Err();

  // Another terminal, while the shell waits at its prompt.
  const RunResult other = RunToEnd(
      ExampleHost({"--config-file", file, "call", "example_remember", "key=base_url",
                   "value=http://from-elsewhere"}),
      10s);
  ASSERT_EQ(other.status, 0) << other.err;

  shell.WriteStdin("call example_remember key=note value=from-the-shell\nconfig\nquit\n");
  ASSERT_EQ(shell.Wait(10s), std::optional<int>(0)) << shell.Err();
  EXPECT_EQ(json::Parse(ReadFile(file)).value(),
            json::Parse(R"({"base_url": "http://from-elsewhere", "note": "from-the-shell"})")
                .value());
  // The shell's own view followed the file once it stored something.
  EXPECT_NE(shell.Out().find(R"("base_url": "http://from-elsewhere")"), std::string::npos)
      << shell.Out();
}

TEST(ConfigFileTest, ASymlinkedConfigurationStaysALink) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("dotfiles"));
  const std::string target = dir.File("dotfiles/plotra.json");
  std::ofstream(target) << R"({"keep": 1})";
  const std::string link = dir.File("plotra.json");
  ASSERT_EQ(::symlink("dotfiles/plotra.json", link.c_str()), 0);

  const RunResult r = RunToEnd(
      ExampleHost({"--config-file", link, "call", "example_remember", "key=token", "value=abc"}),
      10s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "dotfiles/plotra.json");
  EXPECT_EQ(json::Parse(ReadFile(target)).value(), json::Parse(R"({"keep":1,"token":"abc"})").value());
  EXPECT_EQ(ModeOf(target), 0600u);
}

}  // namespace
}  // namespace e2e
}  // namespace ovrin::tools
