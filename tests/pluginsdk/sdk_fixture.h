// A plugin served by the SDK over a socketpair, with the fake host on the other end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_host.h"
#include "pluginsdk/sdk.h"
#include "sync.h"

namespace ovrin::pluginsdk::testing {

using namespace std::chrono_literals;
using ovrin::testing::FakeHost;
using ovrin::testing::HostAnswer;
using ovrin::testing::WaitUntil;

// A tool plugin that is also Configurable, with tools that exercise the dispatcher.
class TestPlugin : public ToolPluginBase, public Configurable {
 public:
  TestPlugin() : ToolPluginBase("testplug") {
    (void)AddTool(Def("echo"), [](const ContextPtr&, const json::Object& args) {
      return ToolOutcome{DataResult("echo", args), std::nullopt};
    });
    (void)AddTool(Def("wait_cancel"), [this](const ContextPtr& ctx, const json::Object&) {
      struct Never : Waitable {};
      auto w = std::make_shared<Never>();
      {
        std::lock_guard<std::mutex> g(waiting_mu);
        waiting.push_back(ctx);
      }
      started.fetch_add(1);
      std::unique_lock<std::mutex> lock(w->mu);
      auto err = ctx->WaitUntil(w, lock, [] { return false; });
      return ToolOutcome{ErrorResult(err ? err->message() : "not cancelled"), std::nullopt};
    });
    (void)AddTool(Def("result_and_error"), [](const ContextPtr&, const json::Object&) {
      return ToolOutcome{DataResult("partial", {}), Error("went wrong")};
    });
    (void)AddTool(Def("error_only"), [](const ContextPtr&, const json::Object&) {
      return ToolOutcome{std::nullopt, Error("bad input")};
    });
    (void)AddTool(Def("nothing"), [](const ContextPtr&, const json::Object&) {
      return ToolOutcome{};
    });
    (void)AddTool(Def("huge"), [](const ContextPtr&, const json::Object&) {
      return ToolOutcome{DataResult(std::string(17 * 1024 * 1024, 'x'), {}), std::nullopt};
    });
    (void)AddTool(Def("throws"), [](const ContextPtr&, const json::Object&) -> ToolOutcome {
      throw std::runtime_error("kaboom");
    });
  }

  static ToolDef Def(std::string name) {
    ToolDef d;
    d.Name = std::move(name);
    d.Description = "test tool";
    return d;
  }

  Result<void> OnLoad(const ContextPtr& ctx, const json::Object& config) override {
    loads.fetch_add(1);
    if (fail_load) return Error("load refused");
    return BasePlugin::OnLoad(ctx, config);
  }
  Result<void> OnUnload(const ContextPtr&) override {
    unloads.fetch_add(1);
    return Ok();
  }
  Result<void> OnConfigUpdate(const ContextPtr&, const json::Object& config) override {
    updates.fetch_add(1);
    SetConfig(config);
    return Ok();
  }

  std::atomic<int> loads{0};
  std::atomic<int> unloads{0};
  std::atomic<int> updates{0};
  std::atomic<int> started{0};
  std::atomic<bool> fail_load{false};
  // The contexts wait_cancel calls were given, in the order they started: whether a CANCEL reached
  // one shows at once in its context, without waiting for the tool to answer.
  std::mutex waiting_mu;
  std::vector<ContextPtr> waiting;
  bool WaitingCancelled(size_t nth) {
    std::lock_guard<std::mutex> g(waiting_mu);
    return nth < waiting.size() && waiting[nth]->Done();
  }
};

class SdkFixture : public ::testing::Test {
 protected:
  // Serves `plugin` on a thread; the fake host owns the other end. `prepare` runs before serving.
  void Serve(std::shared_ptr<Plugin> plugin, std::function<void(SDK&)> prepare = {},
             std::function<void(FakeHost&)> script = {}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_ = std::make_unique<FakeHost>(
        std::make_shared<FdStream>(fds[1], fds[1], FdStream::OnClose::kCloseFds));
    if (script) script(*host_);
    sdk_ = SDK::New(std::move(plugin));
    if (prepare) prepare(*sdk_);
    auto stream = std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds);
    served_ = std::async(std::launch::async,
                         [sdk = sdk_, stream] { return sdk->ServeRW(Context::Background(), stream); });
  }

  // Waits until the plugin has read the host's answer to system.hello (the host grants at least
  // one capability). The host may send its own requests before that answer is read, so a test that
  // ends serving right after one of them would otherwise cut the handshake short.
  bool WaitHandshake(std::chrono::milliseconds within = 10s) {
    return WaitUntil([&] { return !sdk_->CapsGranted().empty(); }, within);
  }

  // Waits for ServeRW to return.
  Result<void> Served(std::chrono::milliseconds within = 10s) {
    if (served_.wait_for(within) != std::future_status::ready) return Error("ServeRW still running");
    return served_.get();
  }

  void TearDown() override {
    if (host_) host_->Close();
    if (served_.valid()) (void)Served();
    if (sdk_) {
      EXPECT_TRUE(sdk_->WaitIdle(10s)) << "request tasks still running";
    }
  }

  std::unique_ptr<FakeHost> host_;
  std::shared_ptr<SDK> sdk_;
  std::future<Result<void>> served_;
};

}  // namespace ovrin::pluginsdk::testing
