// The plugin served in-process to a host that stops reading, with a small memory budget and a
// service whose answers make replies of a megabyte: the calls that do not fit wait for their
// admission before they send anything, a call withdrawn while it waits gives up its place with the
// usual text, and once the host reads again every call is answered, the others with success.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "../pluginbus/raw_peer.h"
#include "loopback_server.h"
#include "plotra/plugin.h"
#include "pluginsdk/sdk.h"
#include "sync.h"

namespace ovrin::plotra {
namespace {

using namespace std::chrono_literals;
using pluginbus::Envelope;

Envelope QuotasCall() {
  return pluginbus::NewRequest(
      std::string(pluginbus::kMethodToolExecute),
      json::Value{{"name", "plotra_current_quotas"}, {"args", json::Value::object()}});
}

TEST(AdmissionTest, CallsWaitUnsentWhileTheHostIsNotReadingAndAreAllAnsweredOnceItReads) {
  // Half a megabyte of text: a reply of about a megabyte (the text as output and as data).
  const std::string answer = R"({"success":true,"data":")" + std::string(512u << 10, 'x') + "\"}";
  testing::LoopbackServer service([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  ASSERT_TRUE(service.ok());

  pluginbus::testing::RawPeer host;
  int sndbuf = 4096;
  ASSERT_EQ(::setsockopt(host.near(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  ASSERT_EQ(::setsockopt(host.far(), SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf), 0);

  // A tool's first calls are estimated at more than the whole budget: the first one takes the
  // overdraft, so that everything it draws is granted at once (it never waits), and the calls
  // behind it wait for their admission until its reply is written.
  auto plugin = NewPlotraPlugin(std::make_shared<AnswerCosts>(AnswerCosts::Policy{
      .floor = 4096, .first = 4u << 20, .ceiling = 64u << 20, .remembered = 4}));
  ASSERT_TRUE(plugin
                  ->OnLoad(Context::Background(),
                           json::Object{{"base_url", service.url()}, {"token", "tok-123"}})
                  .ok());
  auto sdk = pluginsdk::SDK::New(plugin);
  pluginsdk::ServeLimits limits;
  limits.workers = 8;
  limits.intake = {1u << 30, 1u << 30};
  limits.memory = {2u << 20, 64u << 20};
  sdk->SetServeLimits(limits);
  auto served = std::async(std::launch::async, [sdk, stream = host.NearStream()] {
    return sdk->ServeRW(Context::Background(), stream);
  });
  // However the test ends, the host hangs up before the serving thread is waited for.
  struct HangUp {
    pluginbus::testing::RawPeer& host;
    ~HangUp() { host.CloseFar(); }
  } const hang_up{host};
  auto hello = host.ReadEnv();
  ASSERT_TRUE(hello.has_value());
  host.WriteEnv(pluginbus::NewResponse(hello->ID, json::Value{{"caps_granted", json::Value::array()}}));
  const std::shared_ptr<MemoryBudget>& memory = sdk->Memory();

  // The first call is admitted and asks the service; its reply, which the host does not read,
  // holds the memory, and the next call waits for its admission with nothing sent.
  std::vector<Envelope> calls;
  calls.push_back(QuotasCall());
  host.WriteEnv(calls.back());
  ASSERT_TRUE(ovrin::testing::WaitUntil([&] { return service.seen().size() == 1; }));
  calls.push_back(QuotasCall());
  host.WriteEnv(calls.back());
  ASSERT_TRUE(memory->WaitForWaiting(1, 10s)) << "the second call did not wait";
  EXPECT_EQ(service.seen().size(), 1u) << "a waiting call sent its request";

  // Withdrawn while it waits: it gives up its place at once.
  const std::string withdrawn = calls.back().ID;
  host.WriteEnv(pluginbus::NewCancel(withdrawn));
  ASSERT_TRUE(ovrin::testing::WaitUntil([&] { return memory->Waiting() == 0; }));
  // The next one waits as well: nothing was given back.
  calls.push_back(QuotasCall());
  host.WriteEnv(calls.back());
  ASSERT_TRUE(memory->WaitForWaiting(1, 10s));
  EXPECT_EQ(service.seen().size(), calls.size() - 2);

  std::map<std::string, std::vector<std::string>> outcomes;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto reply = host.ReadEnv(10s);
    ASSERT_TRUE(reply.has_value()) << "after " << i << " replies";
    ASSERT_EQ(reply->Kind, "RESPONSE");
    const json::Value result = *pluginbus::PayloadValue(*reply->Result);
    outcomes[reply->ID].push_back(result.value("success", false)
                                      ? "success"
                                      : result.value("error", std::string("(no error text)")));
  }
  for (const Envelope& call : calls) {
    const std::string expected =
        call.ID == withdrawn
            ? "network error: waiting for memory to read the answer: context canceled"
            : "success";
    EXPECT_EQ(outcomes[call.ID], std::vector<std::string>{expected}) << call.ID;
  }
  EXPECT_EQ(service.seen().size(), calls.size() - 1) << "the withdrawn call reached the service";
  ASSERT_TRUE(sdk->WaitIdle(10s));
  EXPECT_EQ(memory->Held(), 0u) << "memory kept after every reply was written";

  host.CloseFar();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace ovrin::plotra
