// Every committed corpus file through its fuzz target: the seeds, and the input of every finding
// the fuzzers have made, so that none of them can come back. Under the sanitizer tree this runs
// with AddressSanitizer and UndefinedBehaviorSanitizer, as the fuzzers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "check.h"
#include "targets.h"

namespace ovrin::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusFiles(std::string_view target) {
  const fs::path dir = fs::path(OVRIN_SOURCE_DIR) / "fuzz" / "corpus" / std::string(target);
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class ReplayTest : public ::testing::TestWithParam<NamedTarget> {};

TEST_P(ReplayTest, EveryCorpusFileRunsClean) {
  const NamedTarget& target = GetParam();
  const auto files = CorpusFiles(target.name);
  ASSERT_FALSE(files.empty()) << "no corpus for " << target.name;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CurrentInput() = file.string();
    const int verdict = target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(verdict == 0 || verdict == -1) << file;
  }
  CurrentInput().clear();
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReplayTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<NamedTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ovrin::fuzz
