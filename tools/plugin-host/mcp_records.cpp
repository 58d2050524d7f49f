#include "plugin-host/mcp_records.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace ovrin::tools::mcp {

using pluginsdk::ToolDef;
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

void WriteTextContent(json::Writer& w, std::string_view text) {
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(text);
  w.EndObject();
  w.EndArray();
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
  w.EndObject();
}

std::string InputSchema(const ToolDef& tool) {
  std::string out;
  json::Writer w(&out);
  WriteInputSchema(w, tool);
  return Text(w, std::move(out));
}

std::string ToolsListResult(const std::vector<ToolDef>& tools) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("tools");
  w.BeginArray();
  for (const ToolDef& t : tools) {
    w.BeginObject();
    w.Key("name");
    w.String(t.Name);
    w.Key("description");
    w.String(t.Description);
    w.Key("inputSchema");
    WriteInputSchema(w, t);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Text(w, std::move(out));
}

std::string CallToolResult(const ToolResult& result, bool structured) {
  std::string text;
  if (!result.Success) {
    text = !result.Error.empty() ? result.Error : result.Output;
  } else if (!result.Output.empty() || result.Data.empty()) {
    text = result.Output;
  } else {
    // A client that reads only the content still gets the data.
    auto data = json::Marshal(json::Value(result.Data));
    if (data.ok()) text = std::move(*data);
  }
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  WriteTextContent(w, text);
  if (structured && !result.Data.empty()) {
    w.Key("structuredContent");
    w.Value(json::Value(result.Data));
  }
  w.Key("isError");
  w.Bool(!result.Success);
  w.EndObject();
  return Text(w, std::move(out));
}

std::string CallErrorResult(std::string_view text) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  WriteTextContent(w, text);
  w.Key("isError");
  w.Bool(true);
  w.EndObject();
  return Text(w, std::move(out));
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

std::string ErrorMessage(const json::Value& id, int code, std::string_view message) {
  std::string out;
  json::Writer w(&out);
  WriteHead(w, id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  return out;
}

std::string NotificationMessage(std::string_view method) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.EndObject();
  return out;
}

}  // namespace ovrin::tools::mcp
