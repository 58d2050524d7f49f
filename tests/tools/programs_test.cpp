// What every program of the project does for a person at the shell: --version, --help (the man
// pages are made from it), the plugin's refusal of a terminal, and what `make install` puts where.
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

// help2man makes the packaged man pages from these: each program says how to use it on standard
// output and exits with 0.
TEST(ProgramsTest, InstalledProgramsHaveHelp) {
  for (const std::string name : {"plotra-plugin", "plugin-host", "plotra-devservice"}) {
    const RunResult r = RunToEnd({BinaryPath(name), "--help"}, 10s);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_NE(r.out.find("Usage: " + name), std::string::npos) << name << "\n" << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << name << "\n" << r.out;
  }
}

// plotra-plugin and any plugin on the SDK's ServeMain (the example plugin).
TEST(ProgramsTest, PluginStartedAtATerminalSaysHowToRunIt) {
  for (const std::string name : {"plotra-plugin", "example-plugin"}) {
    SCOPED_TRACE(name);
    PtyProc p({BinaryPath(name)});
    ASSERT_EQ(p.Wait(10s), 2) << p.Screen();
    ASSERT_TRUE(p.WaitForText("\n", 5s)) << p.Screen();
    const std::string screen = p.Screen();
    EXPECT_EQ(screen.rfind(name + ": ", 0), 0u) << screen;
    EXPECT_NE(screen.find("plugin-host shell -- " + name), std::string::npos) << screen;
    EXPECT_EQ(Count(screen, "\n"), 1u) << "one line, and no frame: " << screen;
    EXPECT_EQ(screen.find('\0'), std::string::npos) << "a frame was written to the terminal";
  }
}

// `make install`: the plugin, plugin-host and the stand-in service; the example plugin stays in
// the build tree.
TEST(ProgramsTest, InstallPutsTheThreeProgramsAndNothingElse) {
  TempDir dir;
  const RunResult r = RunToEnd({OVRIN_CMAKE_COMMAND, "--install", OVRIN_BINARY_DIR, "--prefix",
                                "/opt/plotra", "--component", "programs"},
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
            (std::vector<std::string>{"opt/plotra/bin/plotra-devservice",
                                      "opt/plotra/bin/plotra-plugin", "opt/plotra/bin/plugin-host"}));
  for (const auto& file : installed) {
    EXPECT_EQ(::access(dir.File("stage/" + file).c_str(), X_OK), 0) << file;
  }

  // The package adds the documents: the README where Debian keeps a package's documents, and the
  // man pages once they are made (make deb).
  const RunResult docs = RunToEnd({OVRIN_CMAKE_COMMAND, "--install", OVRIN_BINARY_DIR, "--prefix",
                                   "/usr", "--component", "docs"},
                                  60s, "", {{"DESTDIR", dir.File("docs")}});
  ASSERT_EQ(docs.status, 0) << docs.out << docs.err;
  EXPECT_EQ(ReadFile(dir.File("docs/usr/share/doc/plotra-plugin/README.md")),
            ReadFile(SourcePath("README.md")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.File("docs"))) {
    if (e.is_directory()) continue;
    const std::string path = std::filesystem::relative(e.path(), dir.File("docs")).string();
    const bool known = path == "usr/share/doc/plotra-plugin/README.md" ||
                       path.rfind("usr/share/man/man1/", 0) == 0;
    EXPECT_TRUE(known) << path;
  }
}

}  // namespace
}  // namespace ovrin::tools::e2e
