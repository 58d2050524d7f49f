// A fake Ovrin host for tests: it speaks real frames over a byte stream (a socketpair to an
// in-process SDK, or the pipes of a plugin process), answers the plugin's calls as the test
// scripts it, sends requests and waits for their replies with bounded waits, and records every
// envelope it saw, in order.
//
// Threads: the host's own read loop runs on a thread of its own and answers the plugin's requests
// there. Every public operation may be called from the test thread (or any other).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/stream.h"
#include "pluginbus/transport.h"

namespace ovrin::testing {

struct SeenEnvelope {
  pluginbus::EnvelopeDirection dir;
  pluginbus::Envelope env;
};

// How the host answers one of the plugin's requests.
struct HostAnswer {
  enum class Kind { kResult, kNoResult, kError, kSilence } kind = Kind::kResult;
  json::Value result = json::Value::object();
  std::string code;
  std::string message;

  static HostAnswer WithResult(json::Value v) { return {Kind::kResult, std::move(v), {}, {}}; }
  static HostAnswer WithoutResult() { return {Kind::kNoResult, {}, {}, {}}; }
  static HostAnswer Fail(std::string code, std::string message) {
    return {Kind::kError, {}, std::move(code), std::move(message)};
  }
  static HostAnswer Silence() { return {Kind::kSilence, {}, {}, {}}; }
  // The answer to system.hello that grants `caps_granted` (a JSON array), as a host of protocol 1
  // without heartbeats answers.
  static HostAnswer Hello(json::Value caps_granted, std::string server_version = "fake-host");
};

class FakeHost {
 public:
  using Responder = std::function<HostAnswer(const pluginbus::Envelope& req)>;

  // Starts serving the host side of `stream` at once. Until scripted otherwise, the host grants
  // every capability asked for in system.hello, and answers tool.register, tool.unregister,
  // hook.register, hook.unregister and perception.emit with {} and plugin.config.update with
  // {"accepted":true} (no configuration).
  explicit FakeHost(std::shared_ptr<ByteStream> stream);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Scripts the answer to the plugin's requests with this method (replacing the default).
  void On(const std::string& method, Responder responder);

  // Sends a request to the plugin and waits for its reply. An ERROR reply is returned as the
  // envelope, like a RESPONSE; the error is only for "no reply in time" or a closed stream.
  Result<pluginbus::Envelope> Request(const std::string& method,
                                      std::optional<json::Value> params,
                                      std::chrono::milliseconds within = std::chrono::seconds(10));
  // Writes an envelope as it is (a CANCEL, a raw REQUEST with a chosen id, ...).
  Result<void> Send(const pluginbus::Envelope& e);

  // Every envelope sent and received so far, in order.
  std::vector<SeenEnvelope> Log() const;
  // Forgets the envelopes seen so far (long benchmarks).
  void ClearLog();
  // The plugin's requests with this method (all when empty), in order of arrival.
  std::vector<pluginbus::Envelope> PluginRequests(const std::string& method = {}) const;
  // Waits for the plugin's request number `nth` (from 0) with this method.
  std::optional<pluginbus::Envelope> WaitForRequest(
      const std::string& method, size_t nth = 0,
      std::chrono::milliseconds within = std::chrono::seconds(10));
  // The raw body of the plugin's frame whose envelope has this id and kind, byte for byte (for
  // exact-bytes checks: the decoded envelopes above hold generic values, whose members are
  // sorted).
  std::optional<std::string> RawFrame(const std::string& id, const std::string& kind) const;

  // Waits for an envelope from the plugin that satisfies `pred`.
  std::optional<pluginbus::Envelope> WaitForIncoming(
      std::function<bool(const pluginbus::Envelope&)> pred,
      std::chrono::milliseconds within = std::chrono::seconds(10));

  // Closes the host's end of the stream (the plugin sees its input end).
  void Close();
  // Waits until the plugin's end is closed (the host's read loop has ended).
  bool WaitPluginGone(std::chrono::milliseconds within = std::chrono::seconds(10));

 private:
  void Answer(pluginbus::Envelope req);
  void Record(pluginbus::EnvelopeDirection dir, const pluginbus::Envelope& e);

  class Tap;
  std::shared_ptr<Tap> tap_;
  std::shared_ptr<pluginbus::Conn> conn_;
  std::thread loop_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::map<std::string, Responder> responders_;
  std::vector<SeenEnvelope> log_;
  bool loop_done_ = false;
};

// The params of a "tool.execute" request.
json::Value ToolCall(const std::string& name, json::Value args = json::Value::object());

}  // namespace ovrin::testing
