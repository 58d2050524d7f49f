// ReplyOnce on its own, over a real connection: whatever its holder does, the host reads exactly
// one answer under the request's id.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "pluginbus/framing.h"
#include "pluginbus/transport.h"
#include "pluginsdk/base.h"
#include "pluginsdk/reply_once.h"

namespace ovrin::pluginsdk {
namespace {

// Runs `use` with a ReplyOnce for request "r1" of `method`, then ends the connection and returns
// the body of every frame the host side read, byte for byte.
std::vector<std::string> FramesAfter(const std::string& method,
                                     const std::function<void(ReplyOnce&)>& use) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {"socketpair failed"};
  auto plugin_end = std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds);
  auto host_end = std::make_shared<FdStream>(fds[1], fds[1], FdStream::OnClose::kCloseFds);
  auto conn = pluginbus::Conn::New("plugin", plugin_end, nullptr);
  {
    ReplyOnce answer(conn, "r1", method, Logger::Default());
    use(answer);
  }
  // Closing the plugin's end lets the host read what was written, then the end of input: the
  // reads below cannot wait for ever.
  (void)conn->Close();
  std::string bytes;
  char buf[65536];
  for (;;) {
    auto n = host_end->Read(buf, sizeof buf);
    if (!n) break;
    bytes.append(buf, *n);
  }
  // The bodies, as written, split at their length prefixes.
  std::vector<std::string> frames;
  std::string_view rest = bytes;
  while (auto frame = pluginbus::FirstFrame(rest)) {
    frames.emplace_back(frame->body);
    rest.remove_prefix(frame->size);
  }
  if (!rest.empty()) frames.push_back("cut-off frame");
  return frames;
}

TEST(ReplyOnceTest, EveryWayOfUsingItAnswersExactlyOnce) {
  const std::string no_answer =
      R"({"jsonrpc":"2.0","id":"r1","kind":"ERROR","error":{"code":"INTERNAL",)"
      R"("message":"internal error: the request ended without an answer","retryable":false},)"
      R"("flags":{},"meta":{}})";
  struct Case {
    const char* what;
    std::string method;
    std::function<void(ReplyOnce&)> use;
    std::string frame;
  } cases[] = {
      {"dropped unanswered", "lifecycle.config.get", [](ReplyOnce&) {}, no_answer},
      {"answered", "lifecycle.config.get",
       [](ReplyOnce& a) { a.Send(ReplyBody(json::Value{{"k", 1}})); },
       R"({"jsonrpc":"2.0","id":"r1","kind":"RESPONSE","result":{"k":1},"flags":{},"meta":{}})"},
      {"answered twice", "lifecycle.config.get",
       [](ReplyOnce& a) {
         a.Send(Error("first"));
         a.Send(ReplyBody(json::Value{{"k", 2}}));
       },
       R"({"jsonrpc":"2.0","id":"r1","kind":"ERROR","error":{"code":"INTERNAL",)"
       R"("message":"first","retryable":false},"flags":{},"meta":{}})"},
      {"a tool that failed as a call", "tool.execute",
       [](ReplyOnce& a) { a.Send(FailureBody("tool.execute", Error("context canceled"))); },
       R"({"jsonrpc":"2.0","id":"r1","kind":"RESPONSE","result":{"success":false,)"
       R"("error":"context canceled"},"flags":{},"meta":{}})"},
      {"a send that cannot be written", "transmission.send",
       [](ReplyOnce& a) {
         a.Send(ReplyBody(SendResult{true, std::string(17 * 1024 * 1024, 'm'), std::nullopt}));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> frames = FramesAfter(c.method, c.use);
    ASSERT_EQ(frames.size(), 1u);
    if (!c.frame.empty()) {
      EXPECT_EQ(frames[0], c.frame);
    } else {
      EXPECT_NE(frames[0].find(R"("result":{"success":false,"error":"frame too large: )"),
                std::string::npos)
          << frames[0];
    }
  }
}

TEST(ReplyOnceTest, WithoutAConnectionNothingIsWrittenAndNothingFails) {
  ReplyOnce answer(nullptr, "r1", "tool.execute", Logger::Default());
  answer.Send(ReplyBody(ErrorResult("x")));
  EXPECT_TRUE(answer.sent());
}

}  // namespace
}  // namespace ovrin::pluginsdk
