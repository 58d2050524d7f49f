// plotra_set_token end to end: what reaches the host, what is stored, what the result shows.
#include "e2e_fixture.h"

namespace ovrin::plotra::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs plotra_set_token through the loaded plugin and checks it three ways: the config patch the
// fake host receives with plugin.config.update, the JSON result the agent gets back, and the
// headers of the next HTTP call the loopback server records. SentPatch cuts the patch out of the
// raw request frame, so key order, untrimmed strings and numbers-versus-strings are compared
// exactly as sent. Stored builds the expected success result from the settings a case should end
// up with. Tests that need another host answer register it with host_->On before calling Load.
class SetTokenTest : public PluginE2ETest {
 protected:
  // The `config` the plugin sent with its nth plugin.config.update, as written.
  std::string SentPatch(size_t nth) {
    auto req = host_->WaitForRequest("plugin.config.update", nth, 5s);
    if (!req) return "<none>";
    const std::string frame = host_->RawFrame(req->ID, "REQUEST").value_or("");
    const std::string from = R"("params":{"config":)";
    // For a frame holding "params":{"config":{"token":"t"}},"flags": the slice between the two
    // markers is {"token":"t"}. If either marker is missing, the whole frame is returned so the
    // failure message shows what was actually sent.
    const size_t begin = frame.find(from);
    const size_t end = frame.find(R"(},"flags":)");
    if (begin == std::string::npos || end == std::string::npos) return frame;
    return frame.substr(begin + from.size(), end - begin - from.size());
  }

  // The result a successful set-token call shows for these stored settings.
  static std::string Stored(const std::string& base_url, const std::string& op,
                            const std::string& source, int timeout, const std::string& masked) {
    // Key order is fixed: output, then data with base_url, configured, operator, source, timeout
    // and token_masked. Only timeout is written unquoted, and base_url appears both in the output
    // text and in data.
    return R"({"success":true,"output":"Plotra token 已更新，base_url=)" + base_url +
           R"(","data":{"base_url":")" + base_url + R"(","configured":true,"operator":")" + op +
           R"(","source":")" + source + R"(","timeout":)" + std::to_string(timeout) +
           R"(,"token_masked":")" + masked + R"("}})";
  }
};

// Missing, null, empty and whitespace-only tokens are all refused with the same error, and a
// base_url on its own does not count as a token. The check after the loop proves that no case sent
// plugin.config.update.
TEST_F(SetTokenTest, BlankTokenIsRefusedWithoutContactingTheHost) {
  Load(Config());
  for (const char* args : {"{}", R"({"token":null})", R"({"token":""})", R"({"token":" \t "})",
                           R"({"base_url":"http://x"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run("plotra_set_token", json::Parse(args).value()),
              R"({"success":false,"error":"token 不能为空"})");
  }
  EXPECT_THAT(host_->PluginRequests("plugin.config.update"), IsEmpty());
}

// The fake host answers plugin.config.update with {"accepted":true} and no configuration, so the
// plugin merges the patch into what it holds.
TEST_F(SetTokenTest, PatchIsSentAsGivenAndMergedLocallyWhenTheHostReturnsNoConfiguration) {
  const std::string url = server_->url();
  // The patch keeps keys in sorted order. The token is trimmed, a numeric string such as "45"
  // becomes 45, and "abc" is sent as given. An empty base_url, a null operator and unknown keys
  // are dropped, while "   " and " op " pass through untrimmed. The stored result normalises
  // again: a bad or zero timeout falls back to 30, a blank base_url falls back to the default, "
  // op " becomes "op" and source 7 becomes "7". Masking shows the first and last four of the
  // 12-character token, and stars every character of tokens of 1, 5 and 8 characters.
  struct Case {
    std::string args;
    std::string patch;   // as the host receives it
    std::string result;  // as the agent receives it
  } cases[] = {
      {R"({"token":"  abcdefghijkl  ","timeout":"45"})", R"({"timeout":45,"token":"abcdefghijkl"})",
       Stored(url, "tester", "agent", 45, "abcd...ijkl")},
      {R"({"token":"short","timeout":"abc"})", R"({"timeout":"abc","token":"short"})",
       Stored(url, "tester", "agent", 30, "*****")},
      {R"({"token":"12345678","timeout":0})", R"({"timeout":0,"token":"12345678"})",
       Stored(url, "tester", "agent", 30, "********")},
      {R"({"token":"t","base_url":"","operator":null})", R"({"token":"t"})",
       Stored(url, "tester", "agent", 30, "*")},
      {R"({"token":"t","base_url":"   "})", R"({"base_url":"   ","token":"t"})",
       Stored("http://127.0.0.1:8080", "tester", "agent", 30, "*")},
      {R"({"token":"t","source":7,"operator":" op ","extra":1})",
       R"({"operator":" op ","source":7,"token":"t"})", Stored(url, "op", "7", 30, "*")},
  };
  size_t nth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Load(Config());  // every case starts from the same stored settings
    const std::string result = Run("plotra_set_token", json::Parse(c.args).value());
    // The host's record of requests keeps growing across the repeated Loads, so each case reads
    // the next index, 0 through 5, to get its own patch.
    EXPECT_EQ(SentPatch(nth++), c.patch);
    EXPECT_EQ(result, c.result);
  }
}

// The new token is masked in the result as "fres...n-42" and never appears in full. The following
// call sends it, while source and operator still come from the settings loaded before.
TEST_F(SetTokenTest, NextCallUsesTheNewTokenAndKeepsEarlierSettings) {
  json::Value config = Config();
  config["source"] = "src-1";
  Load(config);
  const std::string result = Run("plotra_set_token", json::Value{{"token", "fresh-token-42"}});
  EXPECT_THAT(result, HasSubstr(R"("token_masked":"fres...n-42")"));
  EXPECT_THAT(result, Not(HasSubstr("fresh-token-42")));

  Run("plotra_system_overview");
  ASSERT_EQ(server_->seen().size(), 1u);
  const SeenRequest seen = server_->seen()[0];
  EXPECT_EQ(Header(seen, "X-Agent-Token"), "fresh-token-42");
  EXPECT_EQ(Header(seen, "X-Agent-Source"), "src-1");
  EXPECT_EQ(Header(seen, "X-Agent-Operator"), "tester");
}

// When the host answers with a configuration, that configuration replaces the patch entirely, even
// though accepted is false. Its token is trimmed, timeout "12" becomes 12, the unknown key "other"
// is dropped, and because operator is absent it falls back to "ovrin" rather than keeping
// "tester".
TEST_F(SetTokenTest, HostsConfigurationIsWhatIsStoredAndReported) {
  const std::string url = server_->url();
  host_->On("plugin.config.update", [url](const Envelope&) {
    return HostAnswer::WithResult(json::Value{{"accepted", false},
                                              {"config",
                                               {{"base_url", url},
                                                {"token", " host-token-9999 "},
                                                {"source", "hs"},
                                                {"timeout", "12"},
                                                {"other", true}}}});
  });
  Load(Config());
  EXPECT_EQ(Run("plotra_set_token", json::Value{{"token", "mine-0000000"}}),
            Stored(url, "ovrin", "hs", 12, "host...9999"));

  Run("plotra_system_overview");
  ASSERT_EQ(server_->seen().size(), 1u);
  EXPECT_EQ(Header(server_->seen()[0], "X-Agent-Token"), "host-token-9999");
}

// The host's failure is reported as "code: message", and the next call still sends the token from
// the original configuration.
TEST_F(SetTokenTest, RefusalLeavesTheConfigurationAsItWas) {
  host_->On("plugin.config.update",
            [](const Envelope&) { return HostAnswer::Fail("DENIED", "no"); });
  Load(Config());
  EXPECT_EQ(Run("plotra_set_token", json::Value{{"token", "never-stored"}}),
            R"({"success":false,"error":"DENIED: no"})");

  Run("plotra_system_overview");
  ASSERT_EQ(server_->seen().size(), 1u);
  EXPECT_EQ(Header(server_->seen()[0], "X-Agent-Token"), kToken);
}

// Closes the stream and then checks stderr for both the token set here and the one loaded with
// Config(). host_ is released before child_.
TEST_F(SetTokenTest, TokenNeverReachesTheLog) {
  Load(Config());
  Run("plotra_set_token", json::Value{{"token", "secret-never-logged"}});
  Run("plotra_system_overview");
  ASSERT_EQ(CloseStream(), 0);
  EXPECT_THAT(child_->Stderr(), Not(HasSubstr("secret-never-logged")));
  EXPECT_THAT(child_->Stderr(), Not(HasSubstr(kToken)));
  host_.reset();
  child_.reset();
}

}  // namespace
}  // namespace ovrin::plotra::testing
