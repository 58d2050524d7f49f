// The SDK object, its configuration copy, serving and the handshake.
#include "pluginsdk/sdk.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/strings.h"
#include "pluginsdk/params.h"

namespace ovrin::pluginsdk {

using pluginbus::Conn;
using pluginbus::Envelope;
using pluginbus::Payload;
using pluginbus::RawJSON;

const std::vector<std::string>& DefaultCapsWanted() {
  static const std::vector<std::string>* caps = new std::vector<std::string>{
      "tool.register", "tool.unregister", "hook.register", "hook.unregister", "perception.emit",
      "perception.route", "transmission.send", "memory.episodic.recall", "memory.episodic.search",
      "memory.episodic.store", "memory.cognitive.search", "memory.cognitive.add",
      "memory.cognitive.reinforce", "memory.sensory.push", "memory.sensory.check",
      "memory.users.resolve", "memory.users.set_name", "memory.users.link_identity",
      "llm.complete", "llm.stream", "event.publish", "event.subscribe", "event.unsubscribe",
      "agent.event.subscribe", "agent.event.unsubscribe", "system.ping", "system.log",
      "chain.state.get", "chain.nodes.list", "chain.node.append", "chain.child.create",
      "secret.get", "plugin.config.update", "plugin.storage.get", "plugin.storage.put",
      "plugin.storage.delete", "plugin.storage.list", "routing.bind", "routing.resolve",
      "routing.unbind", "routing.list", "chain.close", "chain.archive", "chain.delete",
      "skill.list", "skill.get", "skill.active.list", "skill.install", "skill.delete",
      "skill.activate", "skill.deactivate", "resource.list", "resource.read"};
  return *caps;
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::shared_ptr<SDK> SDK::New(std::shared_ptr<Plugin> plugin) {
  return std::shared_ptr<SDK>(new SDK(std::move(plugin)));
}

SDK::SDK(std::shared_ptr<Plugin> plugin)
    : plugin_(std::move(plugin)),
      plugin_id_(plugin_ ? plugin_->PluginID() : std::string()),
      log_(Logger::Default().With({{"component", "pluginsdk"}, {"plugin", plugin_id_}})) {
  // The host refuses such a plugin at the handshake; said here too, where the plugin's author
  // looks first.
  if (plugin_ && !ValidPluginID(plugin_id_)) {
    log_.Warn("pluginsdk.plugin_id_invalid", {{"id", plugin_id_}});
  }
  SetServeLimits(ServeLimits{});
}

void SDK::SetServeLimits(const ServeLimits& limits) {
  limits_ = limits;
  memory_ = std::make_shared<MemoryBudget>(limits.memory);
  limits_.intake.memory = memory_;
  work_ = std::make_unique<TaskPool>(limits.workers, limits.max_threads);
  control_ = std::make_unique<TaskPool>(limits.control_workers);
  answers_ = std::make_unique<TaskPool>(1);
}

void SDK::SetCapsWanted(std::vector<std::string> caps) {
  std::lock_guard<std::mutex> g(mu_);
  caps_wanted_ = std::move(caps);
}

void SDK::SetCallTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> g(mu_);
  call_timeout_ = timeout;
}

void SDK::SetPluginInfo(PluginInfo info) {
  std::lock_guard<std::mutex> g(mu_);
  plugin_info_ = std::move(info);
}

void SDK::SubscribeEvents(const std::string& subscription_id, EventHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  event_handlers_[subscription_id] = std::move(handler);
}

json::Object SDK::Config() const {
  std::lock_guard<std::mutex> g(mu_);
  return cloneMap(cfg_);
}

void SDK::SetConfig(const json::Object& config) {
  json::Object copy = cloneMap(config);
  std::lock_guard<std::mutex> g(mu_);
  cfg_.swap(copy);
}

std::vector<std::string> SDK::CapsGranted() const {
  std::lock_guard<std::mutex> g(mu_);
  return caps_granted_;
}

std::shared_ptr<Conn> SDK::connection() const {
  std::shared_lock<std::shared_mutex> g(conn_mu_);
  return conn_;
}

void SDK::setConnection(std::shared_ptr<Conn> conn) {
  std::unique_lock<std::shared_mutex> g(conn_mu_);
  conn_ = std::move(conn);
}

ContextPtr SDK::serviceContext() const {
  std::lock_guard<std::mutex> g(mu_);
  return service_ctx_ ? service_ctx_ : Context::Background();
}

struct LoopDone : Waitable {
  bool done = false;
};

Result<void> SDK::ServeRW(const ContextPtr& ctx, std::shared_ptr<ByteStream> stream) {
  if (!stream) return Error("nil plugin connection");
  const ContextPtr parent = ctx ? ctx : Context::Background();
  auto [service_ctx, service_cancel] = Context::WithCancel(parent);
  {
    std::lock_guard<std::mutex> g(mu_);
    rw_ = stream;
    service_ctx_ = service_ctx;
    service_cancel_ = service_cancel;
  }

  // The handler holds the SDK weakly: the connection belongs to the SDK, not the other way round.
  std::weak_ptr<SDK> weak = shared_from_this();
  auto conn = Conn::New(
      "sdk-" + plugin_id_, stream,
      [weak](Envelope e, pluginbus::IntakeLease lease) {
        if (auto self = weak.lock()) self->handleIncoming(std::move(e), std::move(lease));
      },
      limits_.intake);
  conn->SetPluginID(plugin_id_);
  setConnection(conn);
  // A host answers system.hello and may send its first request right behind the answer. The read
  // loop routes the answer before it reads that request, but this thread may take the answer in
  // (and store the granted caps) only after the request's task has already made host calls; the
  // gate holds such tasks back until the handshake has ended.
  setHandshaking(true);

  // The read loop must run before the handshake goes out: the answer arrives through it.
  auto loop_done = std::make_shared<LoopDone>();
  try {
    // Init-captured: clang before 16 cannot capture a structured binding by name.
    std::thread([conn, loop_done, loop_ctx = service_ctx] {
      conn->ReadLoop(loop_ctx);
      std::lock_guard<std::mutex> g(loop_done->mu);
      loop_done->done = true;
      loop_done->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    (void)conn->Close();
    service_cancel();
    setHandshaking(false);
    return Error(std::string("start read loop: ") + e.what());
  }

  if (auto hello_result = hello(service_ctx); !hello_result) {
    // The read loop is left to end with the stream. Tasks held at the gate go on with their
    // context ended; the connection is closed, so their answers go nowhere.
    (void)conn->Close();
    service_cancel();
    setHandshaking(false);
    return hello_result.error();
  }
  setHandshaking(false);

  {
    std::unique_lock<std::mutex> lock(loop_done->mu);
    (void)parent->WaitUntil(loop_done, lock, [&] { return loop_done->done; });
  }
  shutdown(Context::Background());
  service_cancel();
  return Ok();
}

Result<void> SDK::ServeStdio(const ContextPtr& ctx) {
  return ServeRW(ctx, std::make_shared<FdStream>(STDIN_FILENO, STDOUT_FILENO,
                                                 FdStream::OnClose::kNothing));
}

std::vector<std::string> SDK::resolveCapsWanted() const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!caps_wanted_.empty()) return caps_wanted_;
  }
  const char* env = std::getenv("OVRIN_PLUGIN_CAPS");
  if (env != nullptr && *env != '\0') return splitCSV(env);
  return DefaultCapsWanted();
}

Result<void> SDK::hello(const ContextPtr& ctx) {
  auto conn = connection();
  if (!conn) return pluginbus::ErrConnClosed();

  pluginbus::HelloRequest req;
  req.PluginID = plugin_id_;
  req.Name = plugin_id_;
  req.ProtocolVersion = 1;
  req.CapsWanted = resolveCapsWanted();
  std::string params;
  json::Writer w(&params);
  pluginbus::Write(w, req);

  std::chrono::nanoseconds timeout;
  {
    std::lock_guard<std::mutex> g(mu_);
    timeout = call_timeout_;
  }
  auto reply = conn->Call(ctx, pluginbus::kMethodSystemHello, RawJSON{std::move(params)}, timeout);
  if (!reply) return Error::Wrap(pluginbus::kMethodSystemHello, reply.error());

  auto hello = decodePayload<pluginbus::HelloResponse>(reply->Result);
  if (!hello) return Error::Wrap("decode hello", hello.error());

  conn->SetCapsGranted(hello->CapsGranted);
  {
    std::lock_guard<std::mutex> g(mu_);
    caps_granted_ = hello->CapsGranted;
  }
  // Before the handshake gate opens: a host that loads the plugin right after its hello answer
  // knows who the plugin is by the time the load is answered.
  describe(ctx);
  return Ok();
}

void SDK::taskStarted() {
  std::lock_guard<std::mutex> g(tasks_->mu);
  ++tasks_->running;
}

void SDK::taskFinished() {
  std::lock_guard<std::mutex> g(tasks_->mu);
  if (--tasks_->running == 0) tasks_->cv.notify_all();
}

void SDK::setHandshaking(bool handshaking) {
  std::lock_guard<std::mutex> g(handshake_->mu);
  handshake_->in_progress = handshaking;
  if (!handshaking) handshake_->cv.notify_all();
}

std::optional<Error> SDK::awaitHandshake(const ContextPtr& ctx) const {
  std::unique_lock<std::mutex> lock(handshake_->mu);
  return ctx->WaitUntil(handshake_, lock, [&] { return !handshake_->in_progress; });
}

bool SDK::WaitIntakePaused(std::chrono::milliseconds within) const {
  auto conn = connection();
  return conn && conn->WaitIntakePaused(within);
}

bool SDK::WaitIdle(std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(tasks_->mu);
  return tasks_->cv.wait_for(lock, within, [&] { return tasks_->running == 0; });
}

}  // namespace ovrin::pluginsdk
