// What every program of the project does for a person at the shell: --version, the plugin's
// refusal of a terminal, and what `make install` puts where.
#include <gtest/gtest.h>

#include <filesystem>

#include "ovrin/version.h"
#include "process.h"
#include "pty.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kPrograms = {"plotra-plugin", "plugin-host", "plotra-devservice",
                                            "example-plugin"};

TEST(ProgramsTest, EveryProgramTellsTheProjectVersion) {
  for (const std::string& name : kPrograms) {
    const RunResult r = RunToEnd({BinaryPath(name), "--version"}, 10s);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(r.out, name + " " + OVRIN_VERSION + "\n");
  }
}

TEST(ProgramsTest, PluginStartedAtATerminalSaysHowToRunIt) {
  PtyProc p({BinaryPath("plotra-plugin")});
  ASSERT_EQ(p.Wait(10s), 2) << p.Screen();
  ASSERT_TRUE(p.WaitForText("\n", 5s)) << p.Screen();
  const std::string screen = p.Screen();
  EXPECT_EQ(screen.rfind("plotra-plugin: ", 0), 0u) << screen;
  EXPECT_NE(screen.find("plugin-host shell -- plotra-plugin"), std::string::npos) << screen;
  EXPECT_EQ(Count(screen, "\n"), 1u) << "one line, and no frame: " << screen;
  EXPECT_EQ(screen.find('\0'), std::string::npos) << "a frame was written to the terminal";
}

TEST(ProgramsTest, InstallPutsTheFourProgramsAndNothingElse) {
  TempDir dir;
  const RunResult r = RunToEnd({OVRIN_CMAKE_COMMAND, "--install", OVRIN_BINARY_DIR, "--prefix",
                                "/opt/plotra"},
                               60s, "", {{"DESTDIR", dir.File("stage")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> installed;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.File("stage"))) {
    if (!e.is_directory()) {
      installed.push_back(std::filesystem::relative(e.path(), dir.File("stage")).string());
    }
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed,
            (std::vector<std::string>{"opt/plotra/bin/example-plugin", "opt/plotra/bin/plotra-devservice",
                                      "opt/plotra/bin/plotra-plugin", "opt/plotra/bin/plugin-host"}));
  for (const auto& file : installed) {
    EXPECT_EQ(::access(dir.File("stage/" + file).c_str(), X_OK), 0) << file;
  }
}

}  // namespace
}  // namespace ovrin::tools::e2e
