// End-to-end fixture: the real plotra-plugin binary under the fake host, with a cpp-httplib server
// on 127.0.0.1 standing in for the Plotra service.
//
// The stand-in answers every request with the fixture's current canned answer (200 and
// {"success":true,"data":{"ok":true}} unless a test sets another) and records what it received.
// Every wait is bounded; TearDown closes the host's end and expects the plugin to exit with 0.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/json.h"
#include "fake_host.h"
#include "loopback_server.h"
#include "sync.h"

namespace ovrin::plotra::testing {

using namespace std::chrono_literals;
using ovrin::testing::ChildProcess;
using ovrin::testing::FakeHost;
using ovrin::testing::HostAnswer;
using ovrin::testing::WaitUntil;
using pluginbus::Envelope;

inline const std::string kPluginBinary = std::string(OVRIN_BINARY_DIR) + "/plotra-plugin";
inline constexpr char kToken[] = "tok-0123456789-secret";

// What the stand-in service answers.
struct CannedAnswer {
  int status = 200;
  std::string body = R"({"success":true,"data":{"ok":true}})";
  std::string content_type = "application/json";
  // When set, the answer waits (at most 5 s) until the gate opens. Shared: the server's threads
  // use it until their last answer, and nothing the test thread can see tells when that was.
  std::shared_ptr<Gate> hold;
};

class PluginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ =
        std::make_unique<LoopbackServer>([this](const httplib::Request&, httplib::Response& res) {
          CannedAnswer a;
          {
            std::lock_guard<std::mutex> lock(mu_);
            a = answer_;
          }
          if (a.hold != nullptr) a.hold->Wait(5s);
          res.status = a.status;
          res.set_content(a.body, a.content_type);
        });
    ASSERT_TRUE(server_->ok());
    Start();
  }

  // Starts the plugin and waits for its handshake (the fake host grants what it asks for).
  void Start() {
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{kPluginBinary});
    host_ = std::make_unique<FakeHost>(child_->stream());
    auto hello = host_->WaitForRequest("system.hello", 0, 5s);
    ASSERT_TRUE(hello.has_value()) << child_->Stderr();
    // The host answers on its own thread; a test that closed the stream before that answer was
    // written would see a failed start instead of a served one.
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& seen : host_->Log()) {
        if (seen.dir == pluginbus::EnvelopeDirection::kOut && seen.env.ID == hello->ID) return true;
      }
      return false;
    }));
  }

  void TearDown() override {
    if (!host_) return;
    EXPECT_EQ(CloseStream(), 0) << child_->Stderr();
    host_.reset();
    child_.reset();
  }

  // The host closes the stream; returns the plugin's exit status (nullopt: still running).
  std::optional<int> CloseStream() {
    host_->Close();
    return child_->Wait(10s);
  }

  void SetAnswer(CannedAnswer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }

  json::Value Config(std::string token = kToken) const {
    return json::Value{{"base_url", server_->url()}, {"token", token}, {"operator", "tester"}};
  }

  // lifecycle.load with `config`; returns the reply.
  Envelope Load(json::Value config) {
    auto r = host_->Request("lifecycle.load", json::Value{{"config", std::move(config)}}, 10s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Envelope{};
  }

  // Runs a tool and returns its reply (a RESPONSE for every tool call).
  Envelope Execute(const std::string& name, json::Value args) {
    auto r = host_->Request("tool.execute", ovrin::testing::ToolCall(name, std::move(args)), 10s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return Envelope{};
    EXPECT_EQ(r->Kind, "RESPONSE");
    return *r;
  }

  // The `result` of a reply exactly as the plugin wrote it; the envelope around it is checked too.
  std::string RawResult(const Envelope& reply) {
    const std::string frame = host_->RawFrame(reply.ID, "RESPONSE").value_or("");
    const std::string prefix =
        R"({"jsonrpc":"2.0","id":")" + reply.ID + R"(","kind":"RESPONSE","result":)";
    const std::string suffix = R"(,"flags":{},"meta":{}})";
    if (frame.size() < prefix.size() + suffix.size() ||
        frame.compare(0, prefix.size(), prefix) != 0 ||
        frame.compare(frame.size() - suffix.size(), suffix.size(), suffix) != 0) {
      ADD_FAILURE() << "unexpected reply frame: " << frame;
      return frame;
    }
    return frame.substr(prefix.size(), frame.size() - prefix.size() - suffix.size());
  }

  // Runs a tool and returns the raw tool result.
  std::string Run(const std::string& name, json::Value args = json::Value::object()) {
    return RawResult(Execute(name, std::move(args)));
  }

  // The value of a request header, or "<absent>".
  static std::string Header(const SeenRequest& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "<absent>" : it->second;
  }

  // Waits until the stand-in has received `n` requests.
  bool WaitServed(size_t n) {
    return WaitUntil([&] { return server_->seen().size() >= n; });
  }

  // The server's handler reads these from the server's threads: they are declared first so that
  // they are destroyed last, after the server has stopped and joined its threads.
  std::mutex mu_;  // guards answer_
  CannedAnswer answer_;

  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<FakeHost> host_;
};

}  // namespace ovrin::plotra::testing
