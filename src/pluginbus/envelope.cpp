#include "pluginbus/envelope.h"

#include "common/uuid.h"

namespace ovrin::pluginbus {
namespace {

void WritePayload(json::Writer& w, const Payload& p) {
  if (const auto* raw = std::get_if<RawJSON>(&p)) {
    w.RawValue(raw->text);
  } else if (const auto* encoded = std::get_if<EncodedJSON>(&p)) {
    if (encoded->encoder) {
      encoded->encoder->Encode(w);
    } else {
      w.Null();
    }
  } else {
    w.Value(std::get<json::Value>(p));
  }
}

void WriteStringList(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteFlags(json::Writer& w, const Flags& f) {
  w.BeginObject();
  if (f.OneWay) { w.Key("one_way"); w.Bool(true); }
  if (f.NeedsAck) { w.Key("needs_ack"); w.Bool(true); }
  if (f.Compress) { w.Key("compress"); w.Bool(true); }
  if (f.Urgent) { w.Key("urgent"); w.Bool(true); }
  w.EndObject();
}

void WriteMeta(json::Writer& w, const Meta& m) {
  w.BeginObject();
  if (!m.PluginID.empty()) { w.Key("plugin_id"); w.String(m.PluginID); }
  if (!m.TraceID.empty()) { w.Key("trace_id"); w.String(m.TraceID); }
  if (m.Seq != 0) { w.Key("seq"); w.Uint(m.Seq); }
  if (m.Deadline) { w.Key("deadline"); w.String(FormatRFC3339(*m.Deadline)); }
  if (!m.Caps.empty()) { w.Key("caps"); WriteStringList(w, m.Caps); }
  if (!m.IdemKey.empty()) { w.Key("idem_key"); w.String(m.IdemKey); }
  w.EndObject();
}

void WriteErrorPayload(json::Writer& w, const EnvelopeErrorPayload& e) {
  w.BeginObject();
  w.Key("code"); w.String(e.Code);
  w.Key("message"); w.String(e.Message);
  w.Key("retryable"); w.Bool(e.Retryable);
  if (!e.Details.empty()) {
    w.Key("details");
    w.BeginObject();
    for (const auto& [k, v] : e.Details) { w.Key(k); w.Value(v); }
    w.EndObject();
  }
  w.EndObject();
}

Error NotObject(const json::Value& v, std::string_view type) {
  return json::TypeError(v, "value", type);
}

// Reads `name` of `obj` when it holds an object; absent or null leaves `present` false.
Result<const json::Value*> SubObject(const json::Value& obj, std::string_view name,
                                     std::string_view type) {
  const json::Value* v = json::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!v->is_object()) return json::TypeError(*v, name, type);
  return v;
}

Result<void> DecodeFlags(const json::Value& v, Flags& f) {
  RETURN_IF_ERROR(json::DecodeBool(v, "one_way", f.OneWay));
  RETURN_IF_ERROR(json::DecodeBool(v, "needs_ack", f.NeedsAck));
  RETURN_IF_ERROR(json::DecodeBool(v, "compress", f.Compress));
  return json::DecodeBool(v, "urgent", f.Urgent);
}

// The name under which `object` holds `member` (a pointer into it).
std::string_view KeyOf(const json::Value& object, const json::Value* member) {
  for (const auto& [key, value] : object.get_ref<const json::Object&>()) {
    if (&value == member) return key;
  }
  return {};
}

// seq is a uint64 over its whole range, but the generic value holds it as a double, which is exact
// only below 2^53 (and turns 2^64 - 1 into 2^64, out of range). From there up it is read from its
// digits in the frame's text: a whole number up to 2^64 - 1 is taken exactly, and anything else
// (beyond the range, or a fraction the double rounded away) fails as any integer field does.
// Below 2^53 the double is the exact value of every integer, and decides as before.
Result<void> DecodeSeq(const json::Value& env, const json::Value& meta, std::string_view text,
                       uint64_t& out) {
  constexpr double kExactBelow = 9007199254740992.0;  // 2^53
  const json::Value* seq = json::FindMember(meta, "seq");
  if (seq != nullptr && seq->is_number_float() && seq->get<double>() >= kExactBelow &&
      !text.empty()) {
    const std::string_view meta_key = KeyOf(env, json::FindMember(env, "meta"));
    if (const auto literal = json::MemberText(text, {meta_key, KeyOf(meta, seq)})) {
      const auto exact = json::ExactUint64(*literal);
      if (!exact) return json::RangeError(*seq, "seq", "uint64");
      out = *exact;
      return Ok();
    }
  }
  return json::DecodeUint64(meta, "seq", out);
}

// `env` is the envelope that holds `v`, `text` the frame it was read from (may be empty).
Result<void> DecodeMeta(const json::Value& env, const json::Value& v, std::string_view text,
                        Meta& m) {
  RETURN_IF_ERROR(json::DecodeString(v, "plugin_id", m.PluginID));
  RETURN_IF_ERROR(json::DecodeString(v, "trace_id", m.TraceID));
  RETURN_IF_ERROR(DecodeSeq(env, v, text, m.Seq));
  if (const json::Value* d = json::FindMember(v, "deadline"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) return json::TypeError(*d, "meta.deadline", "time");
    ASSIGN_OR_RETURN(auto t, ParseRFC3339(d->get_ref<const std::string&>()));
    m.Deadline = t;
  }
  RETURN_IF_ERROR(json::DecodeStringList(v, "caps", m.Caps));
  return json::DecodeString(v, "idem_key", m.IdemKey);
}

Result<void> DecodeErrorPayload(const json::Value& v, EnvelopeErrorPayload& e) {
  RETURN_IF_ERROR(json::DecodeString(v, "code", e.Code));
  RETURN_IF_ERROR(json::DecodeString(v, "message", e.Message));
  RETURN_IF_ERROR(json::DecodeBool(v, "retryable", e.Retryable));
  return json::DecodeObject(v, "details", e.Details);
}

// A free-form member, moved out of the decoded document (a frame's payload may be megabytes):
// any JSON value; null or absent leaves no value.
std::optional<Payload> TakeMember(json::Value& obj, std::string_view name) {
  json::Value* v = json::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return Payload(std::move(*v));
}

}  // namespace

Result<json::Value> PayloadValue(const Payload& p) {
  if (const auto* raw = std::get_if<RawJSON>(&p)) return json::Parse(raw->text);
  if (std::holds_alternative<EncodedJSON>(p)) {
    std::string text;
    json::Writer w(&text);
    WritePayload(w, p);
    RETURN_IF_ERROR(w.status());
    return json::Parse(text);
  }
  return std::get<json::Value>(p);
}

Envelope NewRequest(std::string method, std::optional<Payload> params, Flags flags) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.ID = NewUUID();
  e.Kind = kKindRequest;
  e.Method = std::move(method);
  e.Params = std::move(params);
  e.Flags = flags;
  return e;
}

Envelope NewCancel(const std::string& id) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.ID = id;
  e.ReplyTo = id;
  e.Kind = kKindCancel;
  return e;
}

Envelope NewResponse(const std::string& id, std::optional<Payload> result) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.ID = id;
  e.Kind = kKindResponse;
  e.Result = std::move(result);
  return e;
}

Envelope NewErrorReply(const std::string& id, std::string code, std::string message) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.ID = id;
  e.Kind = kKindError;
  e.Error = EnvelopeErrorPayload{std::move(code), std::move(message), false, {}};
  return e;
}

void WriteEnvelope(json::Writer& w, const Envelope& e) {
  w.BeginObject();
  w.Key("jsonrpc"); w.String(e.JSONRPC);
  if (!e.ID.empty()) { w.Key("id"); w.String(e.ID); }
  if (!e.ReplyTo.empty()) { w.Key("reply_to"); w.String(e.ReplyTo); }
  w.Key("kind"); w.String(e.Kind);
  if (!e.Method.empty()) { w.Key("method"); w.String(e.Method); }
  if (e.Result) { w.Key("result"); WritePayload(w, *e.Result); }
  if (e.Error) { w.Key("error"); WriteErrorPayload(w, *e.Error); }
  if (e.Params) { w.Key("params"); WritePayload(w, *e.Params); }
  w.Key("flags"); WriteFlags(w, e.Flags);
  w.Key("meta"); WriteMeta(w, e.Meta);
  w.EndObject();
}

Result<std::string> EncodeEnvelope(const Envelope& e) {
  std::string out;
  json::Writer w(&out);
  WriteEnvelope(w, e);
  RETURN_IF_ERROR(w.status());
  return out;
}

void WriteHelloRequest(json::Writer& w, const HelloRequest& h) {
  w.BeginObject();
  w.Key("plugin_id"); w.String(h.PluginID);
  if (!h.Name.empty()) { w.Key("name"); w.String(h.Name); }
  if (!h.Version.empty()) { w.Key("version"); w.String(h.Version); }
  if (h.ProtocolVersion != 0) { w.Key("protocol_version"); w.Int(h.ProtocolVersion); }
  if (!h.Transport.empty()) { w.Key("transport"); w.String(h.Transport); }
  if (!h.CapsWanted.empty()) { w.Key("caps_want"); WriteStringList(w, h.CapsWanted); }
  if (!h.CapsProvides.empty()) { w.Key("caps_provides"); WriteStringList(w, h.CapsProvides); }
  w.EndObject();
}

void WriteHelloResponse(json::Writer& w, const HelloResponse& h) {
  w.BeginObject();
  w.Key("protocol_version"); w.Int(h.ProtocolVersion);
  w.Key("server_version"); w.String(h.ServerVersion);
  w.Key("server_time"); w.String(h.ServerTime);
  // A Go-style nil list is written as null; ours is never absent, so it is written as a list.
  w.Key("caps_granted"); WriteStringList(w, h.CapsGranted);
  w.Key("heartbeat_interval"); w.Int(h.HeartbeatInterval);
  w.Key("max_frame_bytes"); w.Int(h.MaxFrameBytes);
  w.EndObject();
}

Result<Envelope> DecodeEnvelope(json::Value v, std::string_view text) {
  if (!v.is_object()) return NotObject(v, "Envelope");
  Envelope e;
  // The value of jsonrpc is not checked; a text is kept for tracing, anything else ignored.
  if (const json::Value* j = json::FindMember(v, "jsonrpc"); j != nullptr && j->is_string()) {
    e.JSONRPC = j->get_ref<const std::string&>();
  }
  RETURN_IF_ERROR(json::DecodeString(v, "id", e.ID));
  RETURN_IF_ERROR(json::DecodeString(v, "reply_to", e.ReplyTo));
  RETURN_IF_ERROR(json::DecodeString(v, "kind", e.Kind));
  RETURN_IF_ERROR(json::DecodeString(v, "method", e.Method));

  ASSIGN_OR_RETURN(auto err, SubObject(v, "error", "EnvelopeErrorPayload"));
  if (err != nullptr) {
    EnvelopeErrorPayload p;
    RETURN_IF_ERROR(DecodeErrorPayload(*err, p));
    e.Error = std::move(p);
  }
  ASSIGN_OR_RETURN(auto flags, SubObject(v, "flags", "Flags"));
  if (flags != nullptr) {
    RETURN_IF_ERROR(DecodeFlags(*flags, e.Flags));
  }
  ASSIGN_OR_RETURN(auto meta, SubObject(v, "meta", "Meta"));
  if (meta != nullptr) {
    RETURN_IF_ERROR(DecodeMeta(v, *meta, text, e.Meta));
  }
  // Last: moving the payloads out must not disturb the lookups above.
  e.Result = TakeMember(v, "result");
  e.Params = TakeMember(v, "params");
  return e;
}

Result<HelloRequest> DecodeHelloRequest(const json::Value& v) {
  HelloRequest h;
  if (v.is_null()) return h;
  if (!v.is_object()) return NotObject(v, "HelloRequest");
  RETURN_IF_ERROR(json::DecodeString(v, "plugin_id", h.PluginID));
  RETURN_IF_ERROR(json::DecodeString(v, "name", h.Name));
  RETURN_IF_ERROR(json::DecodeString(v, "version", h.Version));
  RETURN_IF_ERROR(json::DecodeInt64(v, "protocol_version", h.ProtocolVersion));
  RETURN_IF_ERROR(json::DecodeString(v, "transport", h.Transport));
  RETURN_IF_ERROR(json::DecodeStringList(v, "caps_want", h.CapsWanted));
  RETURN_IF_ERROR(json::DecodeStringList(v, "caps_provides", h.CapsProvides));
  return h;
}

Result<HelloResponse> DecodeHelloResponse(const json::Value& v) {
  HelloResponse h;
  if (v.is_null()) return h;
  if (!v.is_object()) return NotObject(v, "HelloResponse");
  RETURN_IF_ERROR(json::DecodeInt64(v, "protocol_version", h.ProtocolVersion));
  RETURN_IF_ERROR(json::DecodeString(v, "server_version", h.ServerVersion));
  RETURN_IF_ERROR(json::DecodeString(v, "server_time", h.ServerTime));
  RETURN_IF_ERROR(json::DecodeStringList(v, "caps_granted", h.CapsGranted));
  RETURN_IF_ERROR(json::DecodeInt64(v, "heartbeat_interval", h.HeartbeatInterval));
  RETURN_IF_ERROR(json::DecodeInt64(v, "max_frame_bytes", h.MaxFrameBytes));
  return h;
}

}  // namespace ovrin::pluginbus
