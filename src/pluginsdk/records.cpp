#include "pluginsdk/records.h"

namespace ovrin::pluginsdk {
namespace {

void WriteObject(json::Writer& w, const json::Object& o) {
  w.BeginObject();
  for (const auto& [k, v] : o) {
    w.Key(k);
    w.Value(v);
  }
  w.EndObject();
}

void Member(json::Writer& w, std::string_view key, const std::string& s) {
  w.Key(key);
  w.String(s);
}

void MemberIfNotEmpty(json::Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) Member(w, key, s);
}

void MemberIfNotEmpty(json::Writer& w, std::string_view key, const json::Object& o) {
  if (o.empty()) return;
  w.Key(key);
  WriteObject(w, o);
}

void MemberIfPresent(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  if (s) Member(w, key, *s);
}


Result<void> ReadOptionalString(const json::Value& v, std::string_view name,
                                std::optional<std::string>& out) {
  const json::Value* m = json::FindMember(v, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return json::TypeError(*m, name, "string");
  out = m->get_ref<const std::string&>();
  return Ok();
}

}  // namespace

std::optional<Result<void>> RecordStart(const json::Value& v, std::string_view type) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Result<void>(json::TypeError(v, "value", type));
  return std::nullopt;
}

void Write(json::Writer& w, const ToolParam& p) {
  w.BeginObject();
  Member(w, "name", p.Name);
  Member(w, "type", p.Type);
  Member(w, "description", p.Description);
  w.Key("required");
  w.Bool(p.Required);
  if (!p.Enum.empty()) {
    w.Key("enum");
    w.BeginArray();
    for (const auto& e : p.Enum) w.String(e);
    w.EndArray();
  }
  if (p.Default) {
    w.Key("default");
    w.Value(*p.Default);
  }
  MemberIfNotEmpty(w, "items", p.Items);
  MemberIfNotEmpty(w, "properties", p.Properties);
  w.EndObject();
}

void Write(json::Writer& w, const ToolDef& d) {
  w.BeginObject();
  Member(w, "name", d.Name);
  Member(w, "description", d.Description);
  if (!d.Parameters.empty()) {
    w.Key("parameters");
    WriteList(w, d.Parameters);
  }
  MemberIfPresent(w, "parallel_group", d.ParallelGroup);
  if (d.Internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (d.CleanupSupported) {
    w.Key("cleanup_supported");
    w.Bool(true);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ToolResult& r) {
  w.BeginObject();
  w.Key("success");
  w.Bool(r.Success);
  if (r.OutputJSON) {
    w.Key("output");
    w.IndentedText(*r.OutputJSON);
  } else {
    MemberIfNotEmpty(w, "output", r.Output);
  }
  if (r.DataJSON) {
    w.Key("data");
    r.DataJSON->Encode(w);
  } else {
    MemberIfNotEmpty(w, "data", r.Data);
  }
  MemberIfNotEmpty(w, "error", r.Error);
  if (r.TokenHint) {
    w.Key("token_hint");
    w.Int(*r.TokenHint);
  }
  w.EndObject();
}

void Write(json::Writer& w, const HookDefinition& d) {
  w.BeginObject();
  Member(w, "id", d.ID);
  Member(w, "type", d.Type);
  Member(w, "tool_name", d.ToolName);
  if (d.Async) {
    w.Key("async");
    w.Bool(true);
  }
  if (d.Priority != 0) {
    w.Key("priority");
    w.Int(d.Priority);
  }
  if (d.TimeoutSeconds != 0) {
    w.Key("timeout_seconds");
    w.Double(d.TimeoutSeconds);
  }
  MemberIfNotEmpty(w, "on_timeout", d.OnTimeout);
  MemberIfNotEmpty(w, "on_error", d.OnError);
  w.EndObject();
}

void Write(json::Writer& w, const HookDecision& d) {
  w.BeginObject();
  Member(w, "decision", d.Decision);
  MemberIfNotEmpty(w, "reason", d.Reason);
  MemberIfNotEmpty(w, "modify", d.Modify);
  MemberIfNotEmpty(w, "metadata", d.Metadata);
  w.EndObject();
}

void Write(json::Writer& w, const HookEvent& e) {
  w.BeginObject();
  Member(w, "name", e.Name);
  Member(w, "phase", e.Phase);
  MemberIfNotEmpty(w, "payload", e.Payload);
  MemberIfNotEmpty(w, "chain_id", e.ChainID);
  MemberIfNotEmpty(w, "trace_id", e.TraceID);
  w.Key("time");
  w.String(FormatRFC3339(e.Time));
  w.EndObject();
}

void Write(json::Writer& w, const RuntimeEvent& e) {
  w.BeginObject();
  Member(w, "type", e.Type);
  MemberIfNotEmpty(w, "data", e.Data);
  MemberIfNotEmpty(w, "source", e.Source);
  MemberIfNotEmpty(w, "event_id", e.EventID);
  MemberIfNotEmpty(w, "timestamp", e.Timestamp);
  w.EndObject();
}

void Write(json::Writer& w, const TransmissionTarget& t) {
  w.BeginObject();
  Member(w, "platform", t.Platform);
  MemberIfPresent(w, "platform_user_id", t.PlatformUserID);
  MemberIfPresent(w, "platform_chat_id", t.PlatformChatID);
  w.EndObject();
}

void Write(json::Writer& w, const UnifiedMessage& m) {
  w.BeginObject();
  w.Key("parts");
  if (!m.Parts) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& part : *m.Parts) w.Value(part);
    w.EndArray();
  }
  MemberIfNotEmpty(w, "metadata", m.Metadata);
  w.EndObject();
}

void Write(json::Writer& w, const SendResult& r) {
  w.BeginObject();
  w.Key("success");
  w.Bool(r.Success);
  MemberIfPresent(w, "platform_message_id", r.PlatformMessageID);
  MemberIfPresent(w, "error", r.Error);
  w.EndObject();
}

Result<void> Read(const json::Value& v, ToolParam& out) {
  if (auto done = RecordStart(v, "ToolParam")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "name", out.Name));
  RETURN_IF_ERROR(json::DecodeString(v, "type", out.Type));
  RETURN_IF_ERROR(json::DecodeString(v, "description", out.Description));
  RETURN_IF_ERROR(json::DecodeBool(v, "required", out.Required));
  RETURN_IF_ERROR(json::DecodeStringList(v, "enum", out.Enum));
  if (const json::Value* d = json::FindMember(v, "default"); d != nullptr && !d->is_null()) {
    out.Default = *d;
  }
  RETURN_IF_ERROR(json::DecodeObject(v, "items", out.Items));
  return json::DecodeObject(v, "properties", out.Properties);
}

Result<void> Read(const json::Value& v, ToolDef& out) {
  if (auto done = RecordStart(v, "ToolDef")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "name", out.Name));
  RETURN_IF_ERROR(json::DecodeString(v, "description", out.Description));
  if (const json::Value* ps = json::FindMember(v, "parameters"); ps != nullptr && !ps->is_null()) {
    if (!ps->is_array()) return json::TypeError(*ps, "parameters", "[]ToolParam");
    out.Parameters.clear();
    for (const auto& p : *ps) {
      ToolParam param;
      RETURN_IF_ERROR(Read(p, param));
      out.Parameters.push_back(std::move(param));
    }
  }
  RETURN_IF_ERROR(ReadOptionalString(v, "parallel_group", out.ParallelGroup));
  RETURN_IF_ERROR(json::DecodeBool(v, "internal", out.Internal));
  return json::DecodeBool(v, "cleanup_supported", out.CleanupSupported);
}

Result<void> Read(const json::Value& v, ToolResult& out) {
  if (auto done = RecordStart(v, "ToolResult")) return *done;
  RETURN_IF_ERROR(json::DecodeBool(v, "success", out.Success));
  RETURN_IF_ERROR(json::DecodeString(v, "output", out.Output));
  RETURN_IF_ERROR(json::DecodeObject(v, "data", out.Data));
  RETURN_IF_ERROR(json::DecodeString(v, "error", out.Error));
  if (const json::Value* t = json::FindMember(v, "token_hint"); t != nullptr && !t->is_null()) {
    int64_t hint = 0;
    RETURN_IF_ERROR(json::DecodeInt64(v, "token_hint", hint));
    out.TokenHint = hint;
  }
  return Ok();
}

Result<void> Read(const json::Value& v, HookDefinition& out) {
  if (auto done = RecordStart(v, "HookDefinition")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "id", out.ID));
  RETURN_IF_ERROR(json::DecodeString(v, "type", out.Type));
  RETURN_IF_ERROR(json::DecodeString(v, "tool_name", out.ToolName));
  RETURN_IF_ERROR(json::DecodeBool(v, "async", out.Async));
  RETURN_IF_ERROR(json::DecodeInt64(v, "priority", out.Priority));
  RETURN_IF_ERROR(json::DecodeDouble(v, "timeout_seconds", out.TimeoutSeconds));
  RETURN_IF_ERROR(json::DecodeString(v, "on_timeout", out.OnTimeout));
  return json::DecodeString(v, "on_error", out.OnError);
}

Result<void> Read(const json::Value& v, HookDecision& out) {
  if (auto done = RecordStart(v, "HookDecision")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "decision", out.Decision));
  RETURN_IF_ERROR(json::DecodeString(v, "reason", out.Reason));
  RETURN_IF_ERROR(json::DecodeObject(v, "modify", out.Modify));
  return json::DecodeObject(v, "metadata", out.Metadata);
}

Result<void> Read(const json::Value& v, HookEvent& out) {
  if (auto done = RecordStart(v, "HookEvent")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "name", out.Name));
  RETURN_IF_ERROR(json::DecodeString(v, "phase", out.Phase));
  RETURN_IF_ERROR(json::DecodeObject(v, "payload", out.Payload));
  RETURN_IF_ERROR(json::DecodeString(v, "chain_id", out.ChainID));
  RETURN_IF_ERROR(json::DecodeString(v, "trace_id", out.TraceID));
  if (const json::Value* t = json::FindMember(v, "time"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return json::TypeError(*t, "time", "time");
    ASSIGN_OR_RETURN(auto parsed, ParseRFC3339(t->get_ref<const std::string&>()));
    out.Time = parsed;
  }
  return Ok();
}

Result<void> Read(const json::Value& v, RuntimeEvent& out) {
  if (auto done = RecordStart(v, "RuntimeEvent")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "type", out.Type));
  RETURN_IF_ERROR(json::DecodeObject(v, "data", out.Data));
  RETURN_IF_ERROR(json::DecodeString(v, "source", out.Source));
  RETURN_IF_ERROR(json::DecodeString(v, "event_id", out.EventID));
  return json::DecodeString(v, "timestamp", out.Timestamp);
}

Result<void> Read(const json::Value& v, TransmissionTarget& out) {
  if (auto done = RecordStart(v, "TransmissionTarget")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "platform", out.Platform));
  RETURN_IF_ERROR(ReadOptionalString(v, "platform_user_id", out.PlatformUserID));
  return ReadOptionalString(v, "platform_chat_id", out.PlatformChatID);
}

Result<void> Read(const json::Value& v, UnifiedMessage& out) {
  if (auto done = RecordStart(v, "UnifiedMessage")) return *done;
  if (const json::Value* ps = json::FindMember(v, "parts"); ps != nullptr && !ps->is_null()) {
    if (!ps->is_array()) return json::TypeError(*ps, "parts", "[]map[string]any");
    std::vector<json::Value> parts;
    parts.reserve(ps->size());
    for (const auto& p : *ps) {
      if (!p.is_object() && !p.is_null()) return json::TypeError(p, "parts", "map[string]any");
      parts.push_back(p);
    }
    out.Parts = std::move(parts);
  }
  return json::DecodeObject(v, "metadata", out.Metadata);
}

Result<void> Read(const json::Value& v, SendResult& out) {
  if (auto done = RecordStart(v, "SendResult")) return *done;
  RETURN_IF_ERROR(json::DecodeBool(v, "success", out.Success));
  RETURN_IF_ERROR(ReadOptionalString(v, "platform_message_id", out.PlatformMessageID));
  return ReadOptionalString(v, "error", out.Error);
}

}  // namespace ovrin::pluginsdk
