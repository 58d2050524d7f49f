#include "plugin-host/mcp_records.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "common/strings.h"

namespace ovrin::tools::mcp {

using pluginsdk::ToolDef;
using pluginsdk::ToolInfo;
using pluginsdk::ToolParam;
using pluginsdk::ToolResult;

namespace {

bool SchemaType(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kTypes{"integer", "number", "string",
                                                          "boolean", "array",  "object"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

void WriteProperty(json::Writer& w, const ToolParam& p) {
  w.BeginObject();
  if (SchemaType(p.Type)) {
    w.Key("type");
    w.String(p.Type);
  }
  if (!p.Description.empty()) {
    w.Key("description");
    w.String(p.Description);
  }
  if (p.Type == "array") {
    // Some clients refuse an array without items; {} says "any item", which is what the plugin
    // takes when it declares none.
    w.Key("items");
    w.Value(p.Items.empty() ? json::Value::object() : json::Value(p.Items));
  }
  if (p.Type == "object" && !p.Properties.empty()) {
    w.Key("properties");
    w.Value(json::Value(p.Properties));
  }
  if (!p.Enum.empty()) {
    w.Key("enum");
    w.BeginArray();
    for (const std::string& e : p.Enum) w.String(e);
    w.EndArray();
  }
  if (p.Default) {
    w.Key("default");
    w.Value(*p.Default);
  }
  w.EndObject();
}

void WriteTextItem(json::Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(text);
  w.EndObject();
}

void WriteTextContent(json::Writer& w, std::string_view text) {
  w.Key("content");
  w.BeginArray();
  WriteTextItem(w, text);
  w.EndArray();
}

// The result of a call that succeeded: `text` as its content and, when not empty, `data` (compact
// JSON) as its structured content. Both CallToolResult and CallToolResultMessage write it.
void WriteSuccessResult(json::Writer& w, std::string_view text, std::string_view data) {
  w.BeginObject();
  WriteTextContent(w, text);
  if (!data.empty()) {
    w.Key("structuredContent");
    w.RawValue(data);
  }
  w.Key("isError");
  w.Bool(false);
  w.EndObject();
}

std::string Compact(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? std::move(*text) : std::string();
}

// The compact JSON of an object, written from its members (no copy into a json::Value first):
// the same bytes as Compact. "{}" if a member cannot be written (a non-finite number, which
// nothing read from JSON holds). `measured`: the text is measured first and written into a
// string of its size, for an object of megabytes (a string that doubles as it grows holds up
// to twice the text, and its old buffer beside the new one while it grows).
std::string CompactObject(const json::Object& object, bool measured = false) {
  const auto write = [&object](json::Writer& w) {
    w.BeginObject();
    for (const auto& [key, value] : object) {
      w.Key(key);
      w.Value(value);
    }
    w.EndObject();
  };
  std::string out;
  if (measured) {
    json::Writer measure(nullptr);
    write(measure);
    out.reserve(measure.size());
  }
  json::Writer w(&out);
  write(w);
  if (!w.status().ok()) return "{}";
  return out;
}

// The HTTP status a failed result's data names (status_code, a whole positive number), or 0.
int64_t StatusOf(const ToolResult& result) {
  const auto it = result.Data.find("status_code");
  if (it == result.Data.end() || !it->second.is_number()) return 0;
  const double status = it->second.get<double>();
  return status >= 1 && status < 1000 ? static_cast<int64_t>(status) : 0;
}

// Past the end of the JSON value that starts at `i` (text that Parse accepted).
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        i = SkipValue(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
         t[i] != '\t' && t[i] != '\n' && t[i] != '\r') {
    ++i;
  }
  return i;
}

size_t SkipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

bool IsIntegerText(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Text(const json::Writer& w, std::string out) {
  // Only a non-finite number can fail the writer, and nothing read from JSON holds one.
  return w.status().ok() ? out : std::string("{}");
}

void WriteHead(json::Writer& w, const json::Value& id) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Value(id);
}

}  // namespace

std::string NegotiateVersion(std::string_view requested) {
  const auto& versions = SupportedVersions();
  if (std::find(versions.begin(), versions.end(), requested) != versions.end()) {
    return std::string(requested);
  }
  return versions.front();
}

bool HasStructuredContent(std::string_view version) {
  // Versions are dates, so their texts order like them.
  return version >= std::string_view("2025-06-18");
}

bool AllowsBatches(std::string_view version) { return version == "2025-03-26"; }

std::optional<std::string_view> MemberText(std::string_view t, std::string_view name) {
  size_t i = SkipBlanks(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipBlanks(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = SkipValue(t, i);
    const std::string_view key = t.substr(i, key_end - i);
    bool match = false;
    if (key.find('\\') == std::string_view::npos) {
      match = key.substr(1, key.size() - 2) == name;
    } else if (auto decoded = json::Parse(key); decoded.ok() && decoded->is_string()) {
      match = decoded->get_ref<const std::string&>() == name;
    }
    i = SkipBlanks(t, key_end);
    if (i >= t.size() || t[i] != ':') return found;
    i = SkipBlanks(t, i + 1);
    const size_t value_end = SkipValue(t, i);
    if (match) found = t.substr(i, value_end - i);
    i = SkipBlanks(t, value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipBlanks(t, i + 1);
  }
  return found;
}

std::string BatchAnswer(std::vector<std::optional<std::string>>& slots) {
  std::string out;
  for (auto& slot : slots) {
    if (!slot) continue;
    out += out.empty() ? "[" : ",";
    out += *slot;
    slot.reset();
  }
  if (!out.empty()) out += "]";
  return out;
}

std::vector<std::string_view> ElementTexts(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = SkipBlanks(t, 0);
  if (i >= t.size() || t[i] != '[') return out;
  i = SkipBlanks(t, i + 1);
  while (i < t.size() && t[i] != ']') {
    const size_t end = SkipValue(t, i);
    out.push_back(t.substr(i, end - i));
    i = SkipBlanks(t, end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipBlanks(t, i + 1);
  }
  return out;
}

RequestId RequestId::Of(const json::Value& value, std::string_view text) {
  RequestId id;
  id.value = value;
  id.text = std::string(text);
  if (value.is_string()) {
    id.key = "s" + value.get<std::string>();
  } else if (value.is_number()) {
    // An integer of any size is told apart by its digits; 7.0 and 7 by value are one.
    id.key = IsIntegerText(text) ? "n" + std::string(text) : "n" + Compact(value);
  } else {
    id.key = "null";
  }
  return id;
}

void WriteInputSchema(json::Writer& w, const ToolDef& tool) {
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> required;
  for (const ToolParam& p : tool.Parameters) {
    // A second property of one name would make the object's meaning depend on the reader.
    if (p.Name.empty() || !seen.insert(p.Name).second) continue;
    w.Key(p.Name);
    WriteProperty(w, p);
    if (p.Required) required.push_back(p.Name);
  }
  w.EndObject();
  if (!required.empty()) {
    w.Key("required");
    w.BeginArray();
    for (std::string_view name : required) w.String(name);
    w.EndArray();
  }
  w.Key("additionalProperties");
  w.Bool(false);
  w.EndObject();
}

std::string InputSchema(const ToolDef& tool) {
  std::string out;
  json::Writer w(&out);
  WriteInputSchema(w, tool);
  return Text(w, std::move(out));
}

void WriteTool(json::Writer& w, const ToolDef& tool, const ToolInfo& info,
               std::string_view version) {
  const bool own_title = HasStructuredContent(version);
  w.BeginObject();
  w.Key("name");
  w.String(tool.Name);
  if (own_title && !info.Title.empty()) {
    w.Key("title");
    w.String(info.Title);
  }
  w.Key("description");
  w.String(tool.Description);
  w.Key("inputSchema");
  WriteInputSchema(w, tool);
  if (!info.Annotations.empty() || (!own_title && !info.Title.empty())) {
    w.Key("annotations");
    w.BeginObject();
    if (!own_title && !info.Title.empty()) {
      w.Key("title");
      w.String(info.Title);
    }
    const pluginsdk::ToolAnnotations& a = info.Annotations;
    for (const auto& [name, hint] :
         {std::pair{"readOnlyHint", a.ReadOnlyHint}, std::pair{"destructiveHint", a.DestructiveHint},
          std::pair{"idempotentHint", a.IdempotentHint},
          std::pair{"openWorldHint", a.OpenWorldHint}}) {
      if (!hint) continue;
      w.Key(name);
      w.Bool(*hint);
    }
    w.EndObject();
  }
  w.EndObject();
}

std::string ToolsListResult(const std::vector<ToolDef>& tools,
                            const std::map<std::string, ToolInfo>& info, std::string_view version) {
  static const ToolInfo kNone;
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("tools");
  w.BeginArray();
  for (const ToolDef& t : tools) {
    const auto it = info.find(t.Name);
    WriteTool(w, t, it != info.end() ? it->second : kNone, version);
  }
  w.EndArray();
  w.EndObject();
  return Text(w, std::move(out));
}

std::string CallToolResult(const ToolResult& result, bool structured, std::string_view hint) {
  std::string out;
  json::Writer w(&out);
  if (result.Success) {
    // A client that reads only the content gets the data as the structured content has it, in
    // its compact form (the indented output text costs a model a third more tokens).
    // Written once, used twice.
    const std::string data = result.Data.empty() ? std::string() : CompactObject(result.Data);
    WriteSuccessResult(w, result.Data.empty() ? result.Output : data,
                       structured ? std::string_view(data) : std::string_view());
    return Text(w, std::move(out));
  }
  w.BeginObject();
  const std::string& error = !result.Error.empty() ? result.Error : result.Output;
  const int64_t status = StatusOf(result);
  // Some clients hand the model only the structured content when there is any: the error text
  // and the hint a person would read go in there too.
  json::Object detail = result.Data;
  detail.insert_or_assign("error", error);
  if (!hint.empty()) detail.insert_or_assign("hint", std::string(hint));
  const std::string detail_text = CompactObject(detail);
  w.Key("content");
  w.BeginArray();
  WriteTextItem(w, status != 0 ? std::to_string(status) + " " + error : error);
  if (detail.size() > 1) WriteTextItem(w, detail_text);
  w.EndArray();
  if (structured) {
    w.Key("structuredContent");
    w.RawValue(detail_text);
  }
  w.Key("isError");
  w.Bool(true);
  w.EndObject();
  return Text(w, std::move(out));
}

std::string CallErrorResult(std::string_view text, bool structured, const json::Object& detail) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  WriteTextContent(w, text);
  if (structured) {
    json::Object content = detail;
    content.insert_or_assign("error", std::string(text));
    w.Key("structuredContent");
    w.Value(json::Value(std::move(content)));
  }
  w.Key("isError");
  w.Bool(true);
  w.EndObject();
  return Text(w, std::move(out));
}

namespace {

void WriteHeadText(json::Writer& w, std::string_view id_text) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.RawValue(id_text);
}

void WriteError(json::Writer& w, int code, std::string_view message) {
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string ResultMessage(const RequestId& id, std::string_view result_json) {
  std::string out;
  json::Writer w(&out);
  WriteHeadText(w, id.text);
  w.Key("result");
  w.RawValue(result_json);
  w.EndObject();
  return out;
}

std::string ResultMessage(const json::Value& id, std::string_view result_json) {
  std::string out;
  json::Writer w(&out);
  WriteHead(w, id);
  w.Key("result");
  w.RawValue(result_json);
  w.EndObject();
  return out;
}

std::string CallToolResultMessage(const RequestId& id, ToolResult result, bool structured,
                                  std::string_view hint) {
  if (!result.Success || result.Data.empty()) {
    return ResultMessage(id, CallToolResult(result, structured, hint));
  }
  const std::string data = CompactObject(result.Data, /*measured=*/true);
  result = ToolResult();
  // The message's size, measured rather than grown into: a string that doubles as it grows holds
  // its old and new buffers at once.
  json::Writer measure(nullptr);
  measure.String(data);
  std::string out;
  out.reserve(measure.size() + (structured ? data.size() : 0) + id.text.size() + 96);
  json::Writer w(&out);
  WriteHeadText(w, id.text);
  w.Key("result");
  WriteSuccessResult(w, data, structured ? std::string_view(data) : std::string_view());
  w.EndObject();
  return out;
}

std::string ErrorMessage(const RequestId& id, int code, std::string_view message) {
  std::string out;
  json::Writer w(&out);
  WriteHeadText(w, id.text);
  WriteError(w, code, message);
  return out;
}

std::string ErrorMessage(const json::Value& id, int code, std::string_view message) {
  std::string out;
  json::Writer w(&out);
  WriteHead(w, id);
  WriteError(w, code, message);
  return out;
}

std::string NotificationMessage(std::string_view method, std::string_view params_json) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  if (!params_json.empty()) {
    w.Key("params");
    w.RawValue(params_json);
  }
  w.EndObject();
  return out;
}

namespace {

// notifications/progress with the progress written by `progress` (an integer or a number, each in
// its own form on the wire).
template <class WriteProgress>
std::string ProgressNotification(std::string_view token_text, WriteProgress progress,
                                 std::optional<double> total, std::string_view message) {
  std::string params;
  json::Writer w(&params);
  w.BeginObject();
  w.Key("progressToken");
  w.RawValue(token_text);
  w.Key("progress");
  progress(w);
  if (total) {
    w.Key("total");
    w.Double(*total);
  }
  if (!message.empty()) {
    w.Key("message");
    w.String(message);
  }
  w.EndObject();
  return NotificationMessage("notifications/progress", params);
}

}  // namespace

std::string ProgressMessage(std::string_view token_text, int64_t progress,
                            std::string_view message) {
  return ProgressNotification(
      token_text, [progress](json::Writer& w) { w.Int(progress); }, std::nullopt, message);
}

std::string ProgressMessage(std::string_view token_text, double progress,
                            std::optional<double> total, std::string_view message) {
  return ProgressNotification(
      token_text, [progress](json::Writer& w) { w.Double(progress); }, total, message);
}

const std::vector<std::string>& LogLevels() {
  static const std::vector<std::string> levels{"debug", "info",     "notice", "warning",
                                               "error", "critical", "alert",  "emergency"};
  return levels;
}

std::optional<int> LogLevelRank(std::string_view level) {
  const auto& levels = LogLevels();
  const auto it = std::find(levels.begin(), levels.end(), level);
  if (it == levels.end()) return std::nullopt;
  return static_cast<int>(it - levels.begin());
}

std::string LogLevelOf(std::string_view plugin_level) {
  const std::string level = AsciiLowercase(plugin_level);
  if (level == "warn") return "warning";
  return LogLevelRank(level) ? level : "info";
}

std::string LogMessage(std::string_view level, std::string_view logger, const json::Value& data) {
  std::string params;
  json::Writer w(&params);
  w.BeginObject();
  w.Key("level");
  w.String(level);
  w.Key("logger");
  w.String(logger);
  w.Key("data");
  w.Value(data);
  w.EndObject();
  return NotificationMessage("notifications/message", Text(w, std::move(params)));
}

}  // namespace ovrin::tools::mcp
