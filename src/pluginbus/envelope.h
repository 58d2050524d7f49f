// The records of the host channel: Envelope with Flags, Meta and EnvelopeErrorPayload, the kinds,
// the hello records, and the builders NewRequest, NewCancel, NewResponse and NewErrorReply.
//
// Every record is described once, by a table of its members (common/json_record.h) that both
// writes it, member by member in its declared order, and reads it from a generic value (exact
// member name first, else one differing only in letter case; unknown members ignored; null leaves
// a field empty; a wrong JSON type is an error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timestamp.h"

namespace ovrin::pluginbus {

// Kinds, compared exactly (case-sensitive).
inline constexpr std::string_view kKindRequest = "REQUEST";
inline constexpr std::string_view kKindResponse = "RESPONSE";
inline constexpr std::string_view kKindError = "ERROR";
inline constexpr std::string_view kKindEvent = "EVENT";
inline constexpr std::string_view kKindCancel = "CANCEL";
inline constexpr std::string_view kKindAck = "ACK";

// Methods, compared exactly. Plain character arrays rather than views, so that they stand
// wherever a method is taken or compared as a std::string.
// What the host asks of the plugin (requests, and the one event):
inline constexpr char kMethodLifecycleLoad[] = "lifecycle.load";
inline constexpr char kMethodLifecycleUnload[] = "lifecycle.unload";
inline constexpr char kMethodLifecycleConfigGet[] = "lifecycle.config.get";
inline constexpr char kMethodLifecycleConfigUpdate[] = "lifecycle.config.update";
inline constexpr char kMethodToolExecute[] = "tool.execute";
inline constexpr char kMethodHookExecute[] = "hook.execute";
inline constexpr char kMethodTransmissionSend[] = "transmission.send";
inline constexpr char kMethodEventDeliver[] = "event.deliver";
// What the plugin asks of the host:
inline constexpr char kMethodSystemHello[] = "system.hello";
inline constexpr char kMethodSystemLog[] = "system.log";
inline constexpr char kMethodSystemPing[] = "system.ping";
inline constexpr char kMethodToolRegister[] = "tool.register";
inline constexpr char kMethodToolUnregister[] = "tool.unregister";
inline constexpr char kMethodHookRegister[] = "hook.register";
inline constexpr char kMethodHookUnregister[] = "hook.unregister";
inline constexpr char kMethodPerceptionEmit[] = "perception.emit";
inline constexpr char kMethodPluginConfigUpdate[] = "plugin.config.update";

// JSON text already written by a record's own encoder, so that its members keep their declared
// order on the wire (a generic object would sort them). It must be one valid JSON value.
struct RawJSON {
  std::string text;
};

// A value that writes itself straight into the frame when the envelope is encoded (a large reply,
// which is then never held as text of its own besides the frame). The encoder is shared and may
// be called more than once.
struct EncodedJSON {
  std::shared_ptr<const json::Encoder> encoder;
};

// What `params` and `result` hold: a generic value (always so for envelopes read from the wire),
// a record's own encoding, or a value written on demand.
using Payload = std::variant<json::Value, RawJSON, EncodedJSON>;

// The generic value of a payload; a RawJSON is parsed, an EncodedJSON written and parsed.
Result<json::Value> PayloadValue(const Payload& p);

struct Flags {
  bool OneWay = false;
  bool NeedsAck = false;
  bool Compress = false;
  bool Urgent = false;
};

struct Meta {
  std::string PluginID;
  std::string TraceID;
  uint64_t Seq = 0;
  std::optional<Timestamp> Deadline;
  std::vector<std::string> Caps;
  std::string IdemKey;
};

struct EnvelopeErrorPayload {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  json::Object Details;
};

struct Envelope {
  std::string JSONRPC;
  std::string ID;
  std::string ReplyTo;
  std::string Kind;
  std::string Method;
  std::optional<Payload> Result;
  std::optional<EnvelopeErrorPayload> Error;
  std::optional<Payload> Params;
  pluginbus::Flags Flags;
  pluginbus::Meta Meta;
};

// The parameters of "system.hello".
struct HelloRequest {
  std::string PluginID;
  std::string Name;
  std::string Version;
  int64_t ProtocolVersion = 0;
  std::string Transport;
  std::vector<std::string> CapsWanted;
  std::vector<std::string> CapsProvides;
};

// The host's result of "system.hello".
struct HelloResponse {
  int64_t ProtocolVersion = 0;
  std::string ServerVersion;
  std::string ServerTime;
  std::vector<std::string> CapsGranted;
  int64_t HeartbeatInterval = 0;
  int64_t MaxFrameBytes = 0;
};

// A request: "2.0", a new random id, kind REQUEST, the method, params and flags.
Envelope NewRequest(std::string method, std::optional<Payload> params, Flags flags = {});
// {"jsonrpc":"2.0","id":id,"reply_to":id,"kind":"CANCEL","flags":{},"meta":{}}.
Envelope NewCancel(const std::string& id);
// The answer to request `id`: {"jsonrpc":"2.0","id":id,"kind":"RESPONSE","result":...,"flags":{},
// "meta":{}}; without a result (nullopt) the member is left out.
Envelope NewResponse(const std::string& id, std::optional<Payload> result);
// The refusal of request `id`: {"jsonrpc":"2.0","id":id,"kind":"ERROR","error":{"code":code,
// "message":message,"retryable":false},"flags":{},"meta":{}}.
Envelope NewErrorReply(const std::string& id, std::string code, std::string message);

// Encoding. Errors come only from generic values that cannot be written (a non-finite number).
void WriteEnvelope(json::Writer& w, const Envelope& e);
Result<std::string> EncodeEnvelope(const Envelope& e);
void Write(json::Writer& w, const Flags& f);
void Write(json::Writer& w, const Meta& m);
void Write(json::Writer& w, const EnvelopeErrorPayload& e);
void Write(json::Writer& w, const HelloRequest& h);
void Write(json::Writer& w, const HelloResponse& h);

// Decoding a frame's envelope from its generic value. `v` must be an object or the error reads
// "json: cannot unmarshal <kind> into value of type Envelope"; errors of its members read
// "json: cannot unmarshal ...". The envelope takes its payloads over from `v`. `text`, when given,
// is the JSON text that `v` was parsed from: meta.seq is then exact over the whole uint64 range (a
// generic value holds it as a double, exact only below 2^53).
Result<Envelope> DecodeEnvelope(json::Value v, std::string_view text = {});

// The envelope of a frame's text without its payloads (params and result are left absent, and so
// is any member too long to be part of an envelope's head), for a frame too costly to decode in
// full: what it is and whom it answers, so that it can still be answered or routed. Errors as for
// DecodeEnvelope; text that is not JSON further on, inside the payloads, is not noticed.
Result<Envelope> DecodeEnvelopeHead(std::string_view text);

// Reading a record from a generic value, as every record of the plugin side reads: null leaves the
// record as it was; any other non-object is "json: cannot unmarshal <kind> into value of type
// <record>". A Meta read on its own has no frame text: its seq is exact below 2^53 only.
Result<void> Read(const json::Value& v, Flags& out);
Result<void> Read(const json::Value& v, Meta& out);
Result<void> Read(const json::Value& v, EnvelopeErrorPayload& out);
Result<void> Read(const json::Value& v, HelloRequest& out);
Result<void> Read(const json::Value& v, HelloResponse& out);

}  // namespace ovrin::pluginbus
