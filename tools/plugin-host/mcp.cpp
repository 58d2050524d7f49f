#include "plugin-host/mcp.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "plugin-host/call.h"
#include "plugin-host/mask.h"
#include "plugin-host/mcp_output.h"
#include "plugin-host/mcp_records.h"
#include "plugin-host/render.h"
#include "plugin-host/wake.h"
#include "pluginbus/framing.h"

namespace ovrin::tools {
namespace {

using mcp::LineOutput;
using pluginsdk::ToolResult;
using Clock = std::chrono::steady_clock;

// A message becomes one tool.execute frame, which carries at most 16 MiB; a longer line could
// never be served, so it is refused without being kept.
constexpr size_t kMaxMessageBytes = pluginbus::kMaxFrameBytes;
// Each call in flight is a thread in the plugin (its SDK runs every request on a task of its own)
// and an entry here. Clients run a handful at once; a runaway one gets error results instead.
constexpr size_t kMaxCallsInFlight = 128;
// A batch is answered as one line holding an answer for each of its messages: its length bounds
// what the answer costs (a 16 MiB line of `[{},{},...]` would otherwise ask for millions of error
// answers at once). More than the calls that may be in flight serves no client.
constexpr size_t kMaxBatchMessages = kMaxCallsInFlight;
// Answers waiting for a client that reads slowly: beyond this whoever answers waits (the reader,
// or the host's read loop, which holds the plugin back in turn).
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
constexpr size_t kReadChunk = size_t{64} << 10;
// A line buffer grown past this for one long message is given back afterwards.
constexpr size_t kKeepLineCapacity = size_t{1} << 20;
// At the end: how long the answers still queued may take to reach the client (an MCP client
// closes our input and waits about 2 seconds before it sends SIGTERM), and how long cancelled
// calls may take to return (they return as soon as their CANCEL is written).
constexpr auto kFlushGrace = std::chrono::seconds(2);
constexpr auto kCallsEndWithin = std::chrono::seconds(5);

// The reader's and the answering threads' way to the client; shared with the host's callbacks.
struct Stdio {
  Stdio(PluginHost* host, const McpOptions& options)
      : host(host),
        trace(options.trace),
        out(std::make_shared<LineOutput>(options.out_fd, kMaxQueuedBytes)) {}

  // Any thread: makes the reader look at stop and gone.
  void Wake() { wake.Wake(); }

  // Queues one line (unless `unless` is set by then: LineOutput::Send).
  void Send(std::string message, const std::atomic<bool>* unless = nullptr) {
    std::string traced = trace ? TraceText(message) : std::string();
    if (out->Send(std::move(message), unless) && trace) host->Diag("mcp -> " + traced);
  }

  PluginHost* const host;
  const bool trace;
  const std::shared_ptr<LineOutput> out;
  const WakePipe wake;            // wakes the reader
  std::atomic<bool> stop{false};  // a signal asked us to end
  std::atomic<bool> gone{false};  // the plugin's output ended
};

// The answer to one message on a line of its own.
class LineExchange : public mcp::Exchange {
 public:
  explicit LineExchange(std::shared_ptr<Stdio> io) : io_(std::move(io)) {}
  void Notify(std::string message) override { io_->Send(std::move(message), &done_); }
  void Answer(std::string message) override {
    done_.store(true);
    io_->Send(std::move(message));
  }
  void Drop() override { done_.store(true); }
  void Silence() override { done_.store(true); }

 private:
  const std::shared_ptr<Stdio> io_;
  std::atomic<bool> done_{false};
};

// The answers to the messages of one batch, written as one array once the last has come.
class Batch {
 public:
  Batch(std::shared_ptr<Stdio> io, size_t size)
      : io_(std::move(io)), slots_(size), left_(size) {}

  // The answer of message `i` (none for a notification or a call the client cancelled).
  void Fill(size_t i, std::optional<std::string> message) {
    std::string line;
    {
      std::lock_guard<std::mutex> g(mu_);
      slots_[i] = std::move(message);
      if (--left_ != 0) return;
      line = mcp::BatchAnswer(slots_);
    }
    // A batch of notifications only is answered with nothing at all.
    if (!line.empty()) io_->Send(std::move(line));
  }

  Stdio& io() { return *io_; }

 private:
  const std::shared_ptr<Stdio> io_;
  std::mutex mu_;  // guards the slots
  std::vector<std::optional<std::string>> slots_;
  size_t left_;
};

class BatchExchange : public mcp::Exchange {
 public:
  BatchExchange(std::shared_ptr<Batch> batch, size_t slot)
      : batch_(std::move(batch)), slot_(slot) {}
  // Notifications about a call do not wait for the batch: they go out as they come.
  void Notify(std::string message) override { batch_->io().Send(std::move(message), &done_); }
  void Answer(std::string message) override {
    done_.store(true);
    batch_->Fill(slot_, std::move(message));
  }
  void Drop() override {
    done_.store(true);
    batch_->Fill(slot_, std::nullopt);
  }
  void Silence() override { done_.store(true); }

 private:
  const std::shared_ptr<Batch> batch_;
  const size_t slot_;
  std::atomic<bool> done_{false};
};

// The reader's side: reads lines from the client and hands each to the server. Only the main
// thread uses it.
class Reader {
 public:
  Reader(std::shared_ptr<Stdio> io, std::shared_ptr<mcp::Server> server,
         std::shared_ptr<mcp::Session> session, int in_fd)
      : io_(std::move(io)),
        server_(std::move(server)),
        session_(std::move(session)),
        in_fd_(in_fd) {}

  // Reads until the client closes its input, a signal, or the plugin's end.
  void Serve();
  // Ends serving (above); the exit status for RunMcp.
  int Finish(Interrupts* interrupts);

 private:
  void Feed(const char* data, size_t n);
  void LineEnded();
  void Handle(std::string_view line);
  void Refuse(int code, std::string_view message) {
    io_->Send(mcp::ErrorMessage(nullptr, code, message));
  }

  const std::shared_ptr<Stdio> io_;
  const std::shared_ptr<mcp::Server> server_;
  const std::shared_ptr<mcp::Session> session_;
  const int in_fd_;
  std::string line_;         // the message read so far
  bool too_long_ = false;    // the message in progress passed the bound; skipping to its end
};

void Reader::Serve() {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    if (io_->stop.load() || io_->gone.load()) return;
    // No time limit of its own: every way this wait can end (input, its end, a signal, the
    // plugin's end) makes one of the two readable.
    const Waited waited = WaitForInput(in_fd_, io_->wake.fd());
    if (waited == Waited::kFailed) return;
    if (waited == Waited::kWoken) {
      io_->wake.Drain();
      continue;
    }
    const ssize_t n = ::read(in_fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // a broken input is a client gone
    }
    if (n == 0) {
      // A last message without its line feed is still a message.
      if (!line_.empty() || too_long_) LineEnded();
      return;
    }
    Feed(chunk.data(), static_cast<size_t>(n));
  }
}

void Reader::Feed(const char* data, size_t n) {
  while (n > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', n));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - data) : n;
    if (!too_long_) {
      if (line_.size() + take > kMaxMessageBytes) {
        too_long_ = true;
        std::string().swap(line_);
      } else {
        line_.append(data, take);
      }
    }
    if (nl == nullptr) return;
    LineEnded();
    data += take + 1;
    n -= take + 1;
  }
}

void Reader::LineEnded() {
  if (too_long_) {
    too_long_ = false;
    Refuse(mcp::kInvalidRequest,
           "Invalid Request: message longer than " + std::to_string(kMaxMessageBytes) + " bytes");
    return;
  }
  std::string_view line(line_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r") != std::string_view::npos) Handle(line);
  line_.clear();
  if (line_.capacity() > kKeepLineCapacity) std::string().swap(line_);
}

void Reader::Handle(std::string_view line) {
  if (io_->trace) io_->host->Diag("mcp <- " + TraceText(line));
  auto parsed = json::Parse(line);
  if (!parsed) {
    Refuse(mcp::kParseError, "Parse error: " + parsed.error().message());
    return;
  }
  if (!parsed->is_array()) {
    server_->Handle(session_, *parsed, line, std::make_shared<LineExchange>(io_));
    return;
  }
  if (!session_->AllowsBatches()) {
    Refuse(mcp::kInvalidRequest,
           "Invalid Request: batches are not supported; send one message per line");
    return;
  }
  if (parsed->empty()) {
    Refuse(mcp::kInvalidRequest, "Invalid Request: an empty batch");
    return;
  }
  if (parsed->size() > kMaxBatchMessages) {
    Refuse(mcp::kInvalidRequest, "Invalid Request: a batch of more than " +
                                     std::to_string(kMaxBatchMessages) + " messages");
    return;
  }
  // Each message with its own text, where its id is read exactly.
  const std::vector<std::string_view> texts = mcp::ElementTexts(line);
  auto batch = std::make_shared<Batch>(io_, parsed->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    server_->Handle(session_, (*parsed)[i], i < texts.size() ? texts[i] : std::string_view(),
                    std::make_shared<BatchExchange>(batch, i));
  }
}

int Reader::Finish(Interrupts* interrupts) {
  const bool gone = io_->gone.load();
  const bool interrupted = interrupts != nullptr && interrupts->Interrupted();
  // When the plugin is gone its calls fail by themselves, and say why.
  session_->End(gone          ? std::string()
                : interrupted ? "cancelled: plugin-host was interrupted"
                              : "cancelled: the client closed its input");
  const bool calls_done = session_->WaitForCalls(kCallsEndWithin);
  (void)io_->out->Finish(Clock::now() + kFlushGrace);

  PluginHost& host = *io_->host;
  server_->Stop();
  if (interrupts != nullptr) interrupts->ClearCancel();

  int status = interrupted ? kExitInterrupted : kExitOK;
  if (gone || !calls_done) {
    // A call still running can only be one whose answer waits for a client that does not read,
    // or whose request waits for a plugin that does not read: the output has given up by now,
    // and Stop closes the plugin's input and ends every call that is left.
    auto stopped = host.Stop();
    if (!calls_done && !session_->WaitForCalls(kCallsEndWithin)) {
      PrintErr(&host.redactor(), "tool calls did not end; stopping now");
      std::_Exit(kExitPluginFailed);
    }
    if (gone) {
      PrintErr(&host.redactor(), host.EndedWhileServing(stopped));
      status = kExitPluginFailed;
    }
  }
  return status;
}

}  // namespace

std::string TraceText(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return std::string(line);
  json::Value masked = *v;
  MaskTokenMembers(masked);
  if (masked == *v) return std::string(line);
  auto text = json::Marshal(masked);
  return text.ok() ? *text : std::string(line);
}

int RunMcp(PluginHost& host, Interrupts* interrupts, const McpOptions& options) {
  auto io = std::make_shared<Stdio>(&host, options);
  std::weak_ptr<Stdio> weak = io;
  mcp::ServerOptions server_options;
  server_options.server_version = options.server_version;
  server_options.filters = options.filters;
  server_options.max_calls = kMaxCallsInFlight;
  server_options.advice = [&host, getenv = options.getenv](const ToolResult& result) {
    const std::function<const char*(const char*)> none = [](const char*) -> const char* {
      return nullptr;
    };
    return AdviceFor(result, host.Config(), getenv ? getenv : none);
  };
  auto server = mcp::Server::Start(&host, std::move(server_options), [weak] {
    if (auto s = weak.lock()) {
      s->gone.store(true);
      s->Wake();
    }
  });
  if (!server) {
    PrintErr(&host.redactor(), server.error().message());
    return ExitFor(server.error());
  }
  auto session = (*server)->NewSession([weak](std::string message) {
    if (auto s = weak.lock()) s->Send(std::move(message));
  });
  if (interrupts != nullptr) {
    interrupts->SetCancel([weak] {
      if (auto s = weak.lock()) {
        s->stop.store(true);
        // The reader may be the one writing to a client that does not read.
        s->out->GiveUpAt(Clock::now() + kFlushGrace);
        s->Wake();
      }
    });
  }
  Reader reader(io, *server, session, options.in_fd);
  reader.Serve();
  return reader.Finish(interrupts);
}

}  // namespace ovrin::tools
