// Every test of this suite runs with a configuration home of its own: plugin-host without
// --config-file reads and writes $XDG_CONFIG_HOME/plugin-host/<plugin id>.json, and a test must
// never touch the configuration of the person running it (nor see another test's).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace {

class IsolatedConfigHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string templ =
        (std::filesystem::temp_directory_path() / "ovrin-tools-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kIsolated =
    ::testing::AddGlobalTestEnvironment(new IsolatedConfigHome);

}  // namespace
