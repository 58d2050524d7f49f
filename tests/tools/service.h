// The stand-in service, started for one test on a free port of 127.0.0.1, and the plugin-host
// command lines that reach it through the real plotra-plugin.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace ovrin::tools::e2e {

class DevService {
 public:
  explicit DevService(std::string token) : token_(std::move(token)) {
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{BinaryPath("plotra-devservice"), "--port", "0", "--token", token_});
    const bool up = proc_->WaitForOut(
        [](const std::string& out) { return out.find('\n') != std::string::npos; },
        std::chrono::seconds(10));
    const std::string out = proc_->Out();
    const std::string prefix = "listening on ";
    if (up && out.rfind(prefix, 0) == 0) url_ = out.substr(prefix.size(), out.find('\n') - prefix.size());
  }
  ~DevService() {
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(std::chrono::seconds(5));
  }

  bool up() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  std::string Log() const { return proc_->Err(); }

  // The request lines logged so far ("... INFO request ... method=GET path=/v1/... status=200").
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" INFO request ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits until at least n requests have been logged (the line follows the answer, so a client
  // may have finished before it is written).
  bool WaitForRequests(size_t n) {
    return proc_->WaitForErr(
        [n](const std::string& err) {
          size_t count = 0;
          for (size_t pos = err.find(" INFO request "); pos != std::string::npos;
               pos = err.find(" INFO request ", pos + 1)) {
            ++count;
          }
          return count >= n;
        },
        std::chrono::seconds(5));
  }

 private:
  std::string token_;
  std::string url_;
  std::unique_ptr<Proc> proc_;
};

inline bool HavePlotraPlugin() { return ::access(BinaryPath("plotra-plugin").c_str(), X_OK) == 0; }

// plugin-host [ours...] -- plotra-plugin
inline std::vector<std::string> PlotraHost(std::vector<std::string> ours) {
  std::vector<std::string> argv{BinaryPath("plugin-host")};
  argv.insert(argv.end(), ours.begin(), ours.end());
  argv.push_back("--");
  argv.push_back(BinaryPath("plotra-plugin"));
  return argv;
}

// plugin-host configured for `service` calling one tool.
inline std::vector<std::string> PlotraCall(const DevService& service, const std::string& tool,
                                           std::vector<std::string> args,
                                           const std::string& token = "") {
  std::vector<std::string> ours{"--config", "base_url=" + service.url(), "--config",
                                "token=" + (token.empty() ? service.token() : token), "call", tool};
  ours.insert(ours.end(), args.begin(), args.end());
  return PlotraHost(ours);
}

}  // namespace ovrin::tools::e2e

// The plugin is a dependency of this suite; without it the end-to-end tests cannot say anything.
#define REQUIRE_PLOTRA_PLUGIN() \
  ASSERT_TRUE(::ovrin::tools::e2e::HavePlotraPlugin()) << "plotra-plugin is not built"
