#include "pluginbus/envelope.h"

#include <span>

#include "common/json_record.h"
#include "common/strings.h"
#include "common/uuid.h"

namespace ovrin::pluginbus {
namespace {

using json::Field;
using json::Omit;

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

constexpr json::Member<Flags> kFlags[] = {
    Field<&Flags::OneWay>("one_way", Omit::kWhenEmpty),
    Field<&Flags::NeedsAck>("needs_ack", Omit::kWhenEmpty),
    Field<&Flags::Compress>("compress", Omit::kWhenEmpty),
    Field<&Flags::Urgent>("urgent", Omit::kWhenEmpty),
};

// The seq member is read by DecodeMeta itself (it may need the frame's text); the table reads the
// members before it and after it.
constexpr size_t kMetaSeq = 2;
constexpr json::Member<Meta> kMeta[] = {
    Field<&Meta::PluginID>("plugin_id", Omit::kWhenEmpty),
    Field<&Meta::TraceID>("trace_id", Omit::kWhenEmpty),
    Field<&Meta::Seq>("seq", Omit::kWhenEmpty),
    json::Custom<Meta>(
        "deadline", [](const Meta& m) { return !m.Deadline; },
        [](json::Writer& w, const Meta& m) { w.String(FormatRFC3339(*m.Deadline)); },
        [](const json::Value& v, std::string_view name, Meta& m) -> Result<void> {
          const json::Value* d = json::FindMember(v, name);
          if (d == nullptr || d->is_null()) return Ok();
          if (!d->is_string()) return json::TypeError(*d, "meta.deadline", "time");
          ASSIGN_OR_RETURN(m.Deadline, ParseRFC3339(d->get_ref<const std::string&>()));
          return Ok();
        }),
    Field<&Meta::Caps>("caps", Omit::kWhenEmpty),
    Field<&Meta::IdemKey>("idem_key", Omit::kWhenEmpty),
};

constexpr json::Member<EnvelopeErrorPayload> kErrorPayload[] = {
    Field<&EnvelopeErrorPayload::Code>("code"),
    Field<&EnvelopeErrorPayload::Message>("message"),
    Field<&EnvelopeErrorPayload::Retryable>("retryable"),
    Field<&EnvelopeErrorPayload::Details>("details", Omit::kWhenEmpty),
};

constexpr json::Member<HelloRequest> kHelloRequest[] = {
    Field<&HelloRequest::PluginID>("plugin_id"),
    Field<&HelloRequest::Name>("name", Omit::kWhenEmpty),
    Field<&HelloRequest::Version>("version", Omit::kWhenEmpty),
    Field<&HelloRequest::ProtocolVersion>("protocol_version", Omit::kWhenEmpty),
    Field<&HelloRequest::Transport>("transport", Omit::kWhenEmpty),
    Field<&HelloRequest::CapsWanted>("caps_want", Omit::kWhenEmpty),
    Field<&HelloRequest::CapsProvides>("caps_provides", Omit::kWhenEmpty),
};

// Every member is always written; caps_granted as a list even when empty.
constexpr json::Member<HelloResponse> kHelloResponse[] = {
    Field<&HelloResponse::ProtocolVersion>("protocol_version"),
    Field<&HelloResponse::ServerVersion>("server_version"),
    Field<&HelloResponse::ServerTime>("server_time"),
    Field<&HelloResponse::CapsGranted>("caps_granted"),
    Field<&HelloResponse::HeartbeatInterval>("heartbeat_interval"),
    Field<&HelloResponse::MaxFrameBytes>("max_frame_bytes"),
};

Result<const json::Value*> SubObject(const json::Value& obj, std::string_view name,
                                     std::string_view type) {
  const json::Value* v = json::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!v->is_object()) return json::TypeError(*v, name, type);
  return v;
}

// A member read by DecodeEnvelope itself, after the table (see there).
Result<void> ReadLater(const json::Value&, std::string_view, Envelope&) { return Ok(); }

// The nested records are objects or null, and a wrong type names the member and the record
// ("into flags of type Flags"). jsonrpc is not checked: a text is kept for tracing, anything else
// ignored.
constexpr json::Member<Envelope> kEnvelope[] = {
    json::Custom<Envelope>(
        "jsonrpc", nullptr, [](json::Writer& w, const Envelope& e) { w.String(e.JSONRPC); },
        [](const json::Value& v, std::string_view name, Envelope& e) -> Result<void> {
          const json::Value* j = json::FindMember(v, name);
          if (j != nullptr && j->is_string()) e.JSONRPC = j->get_ref<const std::string&>();
          return Ok();
        }),
    Field<&Envelope::ID>("id", Omit::kWhenEmpty),
    Field<&Envelope::ReplyTo>("reply_to", Omit::kWhenEmpty),
    Field<&Envelope::Kind>("kind"),
    Field<&Envelope::Method>("method", Omit::kWhenEmpty),
    json::Custom<Envelope>(
        "result", [](const Envelope& e) { return !e.Result; },
        [](json::Writer& w, const Envelope& e) { WritePayload(w, *e.Result); }, &ReadLater),
    json::Custom<Envelope>(
        "error", [](const Envelope& e) { return !e.Error; },
        [](json::Writer& w, const Envelope& e) { json::WriteMembers(w, *e.Error, kErrorPayload); },
        [](const json::Value& v, std::string_view name, Envelope& e) -> Result<void> {
          ASSIGN_OR_RETURN(const json::Value* err, SubObject(v, name, "EnvelopeErrorPayload"));
          if (err == nullptr) return Ok();
          EnvelopeErrorPayload p;
          RETURN_IF_ERROR(json::ReadMembers(*err, p, kErrorPayload));
          e.Error = std::move(p);
          return Ok();
        }),
    json::Custom<Envelope>(
        "params", [](const Envelope& e) { return !e.Params; },
        [](json::Writer& w, const Envelope& e) { WritePayload(w, *e.Params); }, &ReadLater),
    json::Custom<Envelope>(
        "flags", nullptr,
        [](json::Writer& w, const Envelope& e) { json::WriteMembers(w, e.Flags, kFlags); },
        [](const json::Value& v, std::string_view name, Envelope& e) -> Result<void> {
          ASSIGN_OR_RETURN(const json::Value* flags, SubObject(v, name, "Flags"));
          if (flags == nullptr) return Ok();
          return json::ReadMembers(*flags, e.Flags, kFlags);
        }),
    json::Custom<Envelope>(
        "meta", nullptr,
        [](json::Writer& w, const Envelope& e) { json::WriteMembers(w, e.Meta, kMeta); },
        &ReadLater),
};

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

// `env` is the envelope that holds `v`, `text` the frame it was read from (may be empty). The
// members are read in table order, seq in its place.
Result<void> DecodeMeta(const json::Value& env, const json::Value& v, std::string_view text,
                        Meta& m) {
  const std::span<const json::Member<Meta>> members(kMeta);
  RETURN_IF_ERROR(json::ReadMembers(v, m, members.first(kMetaSeq)));
  RETURN_IF_ERROR(DecodeSeq(env, v, text, m.Seq));
  return json::ReadMembers(v, m, members.subspan(kMetaSeq + 1));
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

void WriteEnvelope(json::Writer& w, const Envelope& e) { json::WriteMembers(w, e, kEnvelope); }

Result<std::string> EncodeEnvelope(const Envelope& e) {
  std::string out;
  json::Writer w(&out);
  WriteEnvelope(w, e);
  RETURN_IF_ERROR(w.status());
  return out;
}

Result<Envelope> DecodeEnvelope(json::Value v, std::string_view text) {
  if (!v.is_object()) return json::TypeError(v, "value", "Envelope");
  Envelope e;
  RETURN_IF_ERROR(json::ReadMembers(v, e, kEnvelope));
  ASSIGN_OR_RETURN(const json::Value* meta, SubObject(v, "meta", "Meta"));
  if (meta != nullptr) RETURN_IF_ERROR(DecodeMeta(v, *meta, text, e.Meta));
  // Last: moving the payloads out must not disturb the lookups above.
  e.Result = TakeMember(v, "result");
  e.Params = TakeMember(v, "params");
  return e;
}

Result<Envelope> DecodeEnvelopeHead(std::string_view text) {
  // The head of any envelope is a few short members; a member of more than this is no part of it
  // and is not read.
  constexpr size_t kMaxHeadMember = 64 * 1024;
  const auto members = json::MemberTexts(text);
  if (members.empty()) {
    // Not an object (or one whose first member cannot be made out): read it as DecodeEnvelope
    // would, for its error, unless it is too long for that.
    if (text.size() > kMaxHeadMember) return Error("json: the frame is not an object");
    ASSIGN_OR_RETURN(auto v, json::Parse(text));
    if (!v.is_object()) return json::TypeError(v, "value", "Envelope");
  }
  json::Object head;
  for (const auto& [name_text, value_text] : members) {
    if (name_text.size() > kMaxHeadMember || value_text.size() > kMaxHeadMember) continue;
    auto name = json::Parse(name_text);
    if (!name.ok() || !name->is_string()) continue;
    const std::string& n = name->get_ref<const std::string&>();
    if (EqualFoldAscii(n, "params") || EqualFoldAscii(n, "result")) continue;
    ASSIGN_OR_RETURN(auto value, json::Parse(value_text));
    head[n] = std::move(value);  // the last of a repeated name, as Parse keeps it
  }
  return DecodeEnvelope(json::Value(std::move(head)), text);
}

void Write(json::Writer& w, const Flags& f) { json::WriteMembers(w, f, kFlags); }
void Write(json::Writer& w, const Meta& m) { json::WriteMembers(w, m, kMeta); }
void Write(json::Writer& w, const EnvelopeErrorPayload& e) {
  json::WriteMembers(w, e, kErrorPayload);
}
void Write(json::Writer& w, const HelloRequest& h) { json::WriteMembers(w, h, kHelloRequest); }
void Write(json::Writer& w, const HelloResponse& h) { json::WriteMembers(w, h, kHelloResponse); }

Result<void> Read(const json::Value& v, Flags& out) {
  return json::ReadRecord(v, "Flags", out, kFlags);
}
Result<void> Read(const json::Value& v, Meta& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return json::TypeError(v, "value", "Meta");
  json::Value holder = json::Value::object();  // no envelope and no text: seq as its double says
  return DecodeMeta(holder, v, {}, out);
}
Result<void> Read(const json::Value& v, EnvelopeErrorPayload& out) {
  return json::ReadRecord(v, "EnvelopeErrorPayload", out, kErrorPayload);
}
Result<void> Read(const json::Value& v, HelloRequest& out) {
  return json::ReadRecord(v, "HelloRequest", out, kHelloRequest);
}
Result<void> Read(const json::Value& v, HelloResponse& out) {
  return json::ReadRecord(v, "HelloResponse", out, kHelloResponse);
}

}  // namespace ovrin::pluginbus
