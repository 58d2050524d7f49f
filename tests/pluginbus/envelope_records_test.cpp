// The records of the host channel read from their wire form and written again give back the same
// bytes: each member table names, orders and omits its members alike both ways.
#include <gtest/gtest.h>

#include <functional>

#include "pluginbus/envelope.h"
#include "record_round_trip.h"

namespace ovrin::pluginbus {
namespace {

using ovrin::testing::ReadAndWrite;

// Parses the text, decodes it as an Envelope (given the original text as well) and encodes it
// again. A failed stage returns its prefixed error message instead, so the comparison fails and
// names that stage. It takes and returns a string just as ReadAndWrite does, so it fits the same
// case table.
std::string DecodeAndEncode(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return "parse: " + v.error().message();
  auto e = DecodeEnvelope(std::move(*v), text);
  if (!e) return "decode: " + e.error().message();
  auto out = EncodeEnvelope(*e);
  return out ? *out : "encode: " + out.error().message();
}

// Each record has a full form and a sparse one. The sparse forms show which members are left out
// and which are kept. Flags drops every false flag, and EnvelopeErrorPayload drops only details.
// HelloResponse writes its members even when they are zero, and seq 18446744073709551615 must
// survive at full uint64 range.
TEST(EnvelopeRecordsTest, EveryRecordReadsBackWhatItWrites) {
  struct Case {
    const char* record;
    // Turns the wire text into the record and back into text.
    std::function<std::string(const std::string&)> read_and_write;
    std::string json;
  } cases[] = {
      {"Flags", ReadAndWrite<Flags>,
       R"({"one_way":true,"needs_ack":true,"compress":true,"urgent":true})"},
      {"Flags", ReadAndWrite<Flags>, R"({})"},
      {"Meta", ReadAndWrite<Meta>,
       R"({"plugin_id":"p","trace_id":"t","seq":42,"deadline":"2026-05-06T07:08:09.25Z",)"
       R"("caps":["a","b"],"idem_key":"k"})"},
      {"Meta", ReadAndWrite<Meta>, R"({})"},
      {"EnvelopeErrorPayload", ReadAndWrite<EnvelopeErrorPayload>,
       R"({"code":"C","message":"m","retryable":true,"details":{"n":1}})"},
      {"EnvelopeErrorPayload", ReadAndWrite<EnvelopeErrorPayload>,
       R"({"code":"","message":"","retryable":false})"},
      {"HelloRequest", ReadAndWrite<HelloRequest>,
       R"({"plugin_id":"p","name":"n","version":"1","protocol_version":1,"transport":"stdio",)"
       R"("caps_want":["a"],"caps_provides":["b"]})"},
      {"HelloRequest", ReadAndWrite<HelloRequest>, R"({"plugin_id":""})"},
      {"HelloResponse", ReadAndWrite<HelloResponse>,
       R"({"protocol_version":1,"server_version":"s","server_time":"t","caps_granted":["a"],)"
       R"("heartbeat_interval":5,"max_frame_bytes":16777216})"},
      {"HelloResponse", ReadAndWrite<HelloResponse>,
       R"({"protocol_version":0,"server_version":"","server_time":"","caps_granted":[],)"
       R"("heartbeat_interval":0,"max_frame_bytes":0})"},
      {"Envelope", DecodeAndEncode,
       R"({"jsonrpc":"2.0","id":"i","reply_to":"r","kind":"ERROR","method":"m",)"
       R"("result":{"a":null,"z":[1,2]},"error":{"code":"C","message":"m","retryable":false},)"
       R"("params":[true],"flags":{"urgent":true},"meta":{"seq":18446744073709551615}})"},
      {"Envelope", DecodeAndEncode, R"({"jsonrpc":"","kind":"","flags":{},"meta":{}})"},
  };
  // The output must equal the input byte for byte, so member order counts. The record name only
  // labels a failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read_and_write(c.json), c.json) << c.record;
  }
}

}  // namespace
}  // namespace ovrin::pluginbus
