// Every record read from its wire form and written again gives back the same bytes: each member
// table names, orders and omits its members alike both ways.
#include <gtest/gtest.h>

#include <functional>

#include "pluginsdk/params.h"
#include "pluginsdk/records.h"
#include "record_round_trip.h"

namespace ovrin::pluginsdk {
namespace {

using ovrin::testing::ReadAndWrite;

// Each JSON text is read into the named record and written back, and the bytes must match; most
// records appear twice, fully filled and nearly empty, so the short form shows which members are
// always written and which are omitted when unset.
TEST(RecordTableTest, EveryRecordReadsBackWhatItWrites) {
  struct Case {
    const char* record;
    // One std::function type lets ReadAndWrite for records of different types sit in one array.
    std::function<std::string(const std::string&)> read_and_write;
    std::string json;
  } cases[] = {
      {"ToolParam", ReadAndWrite<ToolParam>,
       R"({"name":"n","type":"string","description":"d","required":true,"enum":["a","b"],)"
       R"("default":"a","items":{"type":"string"},"properties":{"k":{"type":"integer"}}})"},
      {"ToolParam", ReadAndWrite<ToolParam>,
       R"({"name":"","type":"","description":"","required":false})"},
      {"ToolDef", ReadAndWrite<ToolDef>,
       R"({"name":"t","description":"d","parameters":[{"name":"p","type":"integer",)"
       R"("description":"","required":false}],"parallel_group":"","internal":true,)"
       R"("cleanup_supported":true})"},
      {"ToolDef", ReadAndWrite<ToolDef>, R"({"name":"","description":""})"},
      {"ToolResult", ReadAndWrite<ToolResult>,
       R"({"success":true,"output":"o","data":{"k":[1,2]},"error":"e","token_hint":0})"},
      {"ToolResult", ReadAndWrite<ToolResult>, R"({"success":false})"},
      {"HookDefinition", ReadAndWrite<HookDefinition>,
       R"({"id":"h","type":"pre","tool_name":"t","async":true,"priority":-3,)"
       R"("timeout_seconds":1.5,"on_timeout":"allow","on_error":"deny"})"},
      {"HookDefinition", ReadAndWrite<HookDefinition>, R"({"id":"","type":"","tool_name":""})"},
      {"HookDecision", ReadAndWrite<HookDecision>,
       R"({"decision":"modify","reason":"r","modify":{"a":1},"metadata":{"b":"c"}})"},
      {"HookDecision", ReadAndWrite<HookDecision>, R"({"decision":""})"},
      {"HookEvent", ReadAndWrite<HookEvent>,
       R"({"name":"n","phase":"p","payload":{"x":null},"chain_id":"c","trace_id":"t",)"
       R"("time":"2026-03-04T05:06:07.5Z"})"},
      {"HookEvent", ReadAndWrite<HookEvent>,
       R"({"name":"","phase":"","time":"0001-01-01T00:00:00Z"})"},
      {"RuntimeEvent", ReadAndWrite<RuntimeEvent>,
       R"({"type":"t","data":{"d":true},"source":"s","event_id":"e","timestamp":"whenever"})"},
      {"RuntimeEvent", ReadAndWrite<RuntimeEvent>, R"({"type":""})"},
      {"TransmissionTarget", ReadAndWrite<TransmissionTarget>,
       R"({"platform":"p","platform_user_id":"","platform_chat_id":"c"})"},
      {"TransmissionTarget", ReadAndWrite<TransmissionTarget>, R"({"platform":""})"},
      {"UnifiedMessage", ReadAndWrite<UnifiedMessage>,
       R"({"parts":[{"type":"text"},null],"metadata":{"m":1}})"},
      {"UnifiedMessage", ReadAndWrite<UnifiedMessage>, R"({"parts":null})"},
      {"SendResult", ReadAndWrite<SendResult>,
       R"({"success":true,"platform_message_id":"m","error":""})"},
      {"SendResult", ReadAndWrite<SendResult>, R"({"success":false})"},
      {"LoadParams", ReadAndWrite<LoadParams>, R"({"config":{"k":"v"}})"},
      {"ConfigUpdateParams", ReadAndWrite<ConfigUpdateParams>, R"({"new_config":{}})"},
      {"ToolExecuteParams", ReadAndWrite<ToolExecuteParams>,
       R"({"name":"t","args":{"a":[1,{"b":null}]}})"},
      {"HookExecuteParams", ReadAndWrite<HookExecuteParams>,
       R"({"id":"h","event":{"name":"e","phase":"","time":"2026-01-01T00:00:00Z"}})"},
      {"TransmissionSendParams", ReadAndWrite<TransmissionSendParams>,
       R"({"target":{"platform":"p"},"message":{"parts":null}})"},
      {"EventDeliverParams", ReadAndWrite<EventDeliverParams>,
       R"({"subscription_id":"s","event":{"type":"t"}})"},
      {"ConfigUpdateReply", ReadAndWrite<ConfigUpdateReply>,
       R"({"accepted":true,"config":{}})"},
      {"ConfigUpdateReply", ReadAndWrite<ConfigUpdateReply>, R"({"accepted":false})"},
      {"LoadReply", ReadAndWrite<LoadReply>,
       R"({"hooks":[{"id":"h","type":"t","tool_name":"x"}],"platform_name":"p",)"
       R"("tools":[{"name":"x","description":"d"}]})"},
      {"LoadReply", ReadAndWrite<LoadReply>, R"({"hooks":[],"tools":[]})"},
  };
  for (const auto& c : cases) {
    // The comparison is on raw strings, so member order, number forms such as -3 and 1.5, and time
    // texts such as "2026-03-04T05:06:07.5Z" must all come out exactly as they went in.
    EXPECT_EQ(c.read_and_write(c.json), c.json) << c.record;
  }
}

// A tool result read by taking its members over reads as one read by copying them, refusals
// included, whatever the members' names' case and types.
TEST(RecordTableTest, AToolResultTakenOverReadsAsOneCopied) {
  // The texts cover lower-case names, names in other cases, an exact and a case-folded name for
  // the same member in one object, null members, members of the wrong type, and texts that are not
  // objects at all.
  const char* const texts[] = {
      R"({"success":true,"output":"o","data":{"k":[1,2]},"error":"e","token_hint":0})",
      R"({"Success":true,"OUTPUT":"o","Data":{"k":"v"}})",
      R"({"success":true,"output":"exact","Output":"folded","data":{"a":1},"DATA":{"b":2}})",
      R"({"success":true,"output":null,"data":null})",
      R"({"success":true,"output":7})",
      R"({"success":true,"data":[1]})",
      R"({"success":true,"data":"text"})",
      R"({"success":"yes","output":"o","data":{"k":1}})",
      R"(null)",
      R"([1])",
  };
  for (const char* text : texts) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ToolResult copied, taken;
    // The copying read goes first, because the moving read may leave *v emptied.
    const auto by_copy = Read(*v, copied);
    const auto by_move = Read(std::move(*v), taken);
    // Both reads must agree on whether the text is accepted at all.
    ASSERT_EQ(by_copy.ok(), by_move.ok()) << text;
    if (!by_copy.ok()) {
      // A refusal must give the same message whichever way the value was read.
      EXPECT_EQ(by_move.error().message(), by_copy.error().message()) << text;
      continue;
    }
    // Every member is compared, so a member the moving read skipped or filled differently shows up
    // here.
    EXPECT_EQ(taken.Success, copied.Success) << text;
    EXPECT_EQ(taken.Output, copied.Output) << text;
    EXPECT_EQ(taken.Data, copied.Data) << text;
    EXPECT_EQ(taken.Error, copied.Error) << text;
    EXPECT_EQ(taken.TokenHint, copied.TokenHint) << text;
  }
}

}  // namespace
}  // namespace ovrin::pluginsdk
