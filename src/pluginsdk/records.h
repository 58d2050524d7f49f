// The records that describe tools, hooks, events and messages on their way to and from the host,
// with their exact JSON forms.
//
// Each record is described once, by a table of its members (common/json_record.h) that both writes
// it member by member in its declared order (json::Writer), leaving out the members its form omits
// when empty, and reads it from a generic value by the decoding rules of the channel (exact name
// first, else another letter case; unknown members ignored; null leaves a field empty; a wrong
// JSON type is an error).
//
// Every member has an initialiser, so that a plugin may describe a record with designated
// initialisers naming only the members it sets without a warning under -Wextra.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timestamp.h"
#include "pluginsdk/tool_param.h"

namespace ovrin::pluginsdk {

struct ToolDef {
  std::string Name = {};
  std::string Description = {};
  std::vector<ToolParam> Parameters = {};
  std::optional<std::string> ParallelGroup = {};  // written when present, even when empty
  bool Internal = false;
  bool CleanupSupported = false;
};

struct ToolResult {
  bool Success = false;
  std::string Output = {};
  json::Object Data = {};
  std::string Error = {};
  std::optional<int64_t> TokenHint = {};  // written when present, even when 0
  // For a result too large to hold twice (as a value and as its text): when set, the reply's
  // `output` is the indented JSON text of what OutputJSON writes, and its `data` is what DataJSON
  // writes (an object with at least one member), each written straight into the reply frame and
  // taking the place of Output and Data. The encoders are shared, never changed, and may be
  // called more than once (a reply too large for a frame is written, then measured).
  std::shared_ptr<const json::Encoder> OutputJSON = {};
  std::shared_ptr<const json::Encoder> DataJSON = {};
};

using HookType = std::string;

struct HookDefinition {
  std::string ID = {};
  HookType Type = {};
  std::string ToolName = {};
  bool Async = false;
  int64_t Priority = 0;
  double TimeoutSeconds = 0;
  std::string OnTimeout = {};
  std::string OnError = {};
};

struct HookDecision {
  std::string Decision = {};
  std::string Reason = {};
  json::Object Modify = {};
  json::Object Metadata = {};
};

struct HookEvent {
  std::string Name = {};
  std::string Phase = {};
  json::Object Payload = {};
  std::string ChainID = {};
  std::string TraceID = {};
  Timestamp Time = {};  // an unset time is written as 0001-01-01T00:00:00Z
};

struct RuntimeEvent {
  std::string Type = {};
  json::Object Data = {};
  std::string Source = {};
  std::string EventID = {};
  std::string Timestamp = {};  // plain text, not parsed
};

struct TransmissionTarget {
  std::string Platform = {};
  std::optional<std::string> PlatformUserID = {};
  std::optional<std::string> PlatformChatID = {};
};

struct UnifiedMessage {
  // Each part is an object (or null); the list itself is written as null when absent.
  std::optional<std::vector<json::Value>> Parts = {};
  json::Object Metadata = {};
};

struct SendResult {
  bool Success = false;
  std::optional<std::string> PlatformMessageID = {};
  std::optional<std::string> Error = {};
};

void Write(json::Writer& w, const ToolParam& p);
void Write(json::Writer& w, const ToolDef& d);
void Write(json::Writer& w, const ToolResult& r);
void Write(json::Writer& w, const HookDefinition& d);
void Write(json::Writer& w, const HookDecision& d);
void Write(json::Writer& w, const HookEvent& e);
void Write(json::Writer& w, const RuntimeEvent& e);
void Write(json::Writer& w, const TransmissionTarget& t);
void Write(json::Writer& w, const UnifiedMessage& m);
void Write(json::Writer& w, const SendResult& r);

template <class T>
void WriteList(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) Write(w, item);
  w.EndArray();
}

// The compact JSON text of one record (tests, logs).
template <class T>
std::string ToJSON(const T& record) {
  std::string out;
  json::Writer w(&out);
  Write(w, record);
  return out;
}

// Readers: `v` is an object or null (null leaves the record empty).
Result<void> Read(const json::Value& v, ToolParam& out);
Result<void> Read(const json::Value& v, ToolDef& out);
Result<void> Read(const json::Value& v, ToolResult& out);
// As above, taking the output text and the data object over from `v` instead of copying them
// (the answer of a tool can be megabytes, and its value tree several times that): what is left
// of `v` is for destruction only.
Result<void> Read(json::Value&& v, ToolResult& out);
Result<void> Read(const json::Value& v, HookDefinition& out);
Result<void> Read(const json::Value& v, HookDecision& out);
Result<void> Read(const json::Value& v, HookEvent& out);
Result<void> Read(const json::Value& v, RuntimeEvent& out);
Result<void> Read(const json::Value& v, TransmissionTarget& out);
Result<void> Read(const json::Value& v, UnifiedMessage& out);
Result<void> Read(const json::Value& v, SendResult& out);

}  // namespace ovrin::pluginsdk
