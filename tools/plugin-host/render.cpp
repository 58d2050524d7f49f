#include "plugin-host/render.h"

#include <algorithm>

namespace ovrin::tools {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;

std::string Compact(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? *text : std::string("?");
}

std::string Indented(const json::Value& v) {
  auto text = json::MarshalIndent(v);
  return text.ok() ? *text : std::string("?");
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (char c : OneLine(text)) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string DefaultText(const ToolParam& p) {
  return p.Default ? "default " + Compact(*p.Default) : std::string();
}

}  // namespace

std::string ParamTypeName(const ToolParam& p) {
  if (p.Type == "array") {
    if (auto it = p.Items.find("type"); it != p.Items.end() && it->second.is_string()) {
      return "array<" + it->second.get<std::string>() + ">";
    }
  }
  return p.Type;
}

std::string RenderToolTable(const std::vector<ToolDef>& tools) {
  std::string out = std::to_string(tools.size()) + (tools.size() == 1 ? " tool\n" : " tools\n");
  for (const ToolDef& t : tools) {
    out += "\n" + t.Name + "\n    " + OneLine(t.Description) + "\n";
    size_t name_w = 0, type_w = 0, default_w = 0;
    for (const ToolParam& p : t.Parameters) {
      name_w = std::max(name_w, p.Name.size());
      type_w = std::max(type_w, ParamTypeName(p).size());
      default_w = std::max(default_w, DefaultText(p).size());
    }
    for (const ToolParam& p : t.Parameters) {
      std::string row = "    - " + Pad(p.Name, name_w) + "  " + Pad(ParamTypeName(p), type_w) +
                        "  " + (p.Required ? "required" : "optional");
      if (default_w > 0) row += "  " + Pad(DefaultText(p), default_w);
      row += "  " + OneLine(p.Description);
      if (!p.Enum.empty()) {
        row += " (one of:";
        for (const auto& e : p.Enum) row += " " + e;
        row += ")";
      }
      out += row + "\n";
    }
  }
  return out;
}

std::string RenderToolMarkdown(const std::vector<ToolDef>& tools) {
  std::string out = "| Tool | Description | Parameters |\n|---|---|---|\n";
  for (const ToolDef& t : tools) {
    std::string params;
    for (const ToolParam& p : t.Parameters) {
      if (!params.empty()) params += "<br>";
      params += "`" + p.Name + "` " + ParamTypeName(p);
      if (p.Required) params += ", required";
      if (p.Default) params += ", default " + Compact(*p.Default);
      params += ": " + p.Description;
    }
    if (params.empty()) params = "none";
    out += "| `" + t.Name + "` | " + MarkdownCell(t.Description) + " | " + MarkdownCell(params) +
           " |\n";
  }
  return out;
}

std::string RenderToolJSON(const std::vector<ToolDef>& tools) {
  std::string out;
  json::Writer w(&out, /*indent=*/true);
  pluginsdk::WriteList(w, tools);
  return out + "\n";
}

std::string RenderToolResult(const pluginsdk::ToolResult& result) {
  if (result.Success) {
    if (!result.Output.empty()) return result.Output;
    if (!result.Data.empty()) return Indented(json::Value(result.Data));
    return "ok";
  }
  std::string out = "error: " + (result.Error.empty() ? std::string("(no message)") : result.Error);
  const auto status = result.Data.find("status_code");
  if (status != result.Data.end() && status->second.is_number()) {
    out += "\nstatus: " + Compact(status->second);
  }
  if (const auto response = result.Data.find("response"); response != result.Data.end()) {
    out += "\nresponse: " + Indented(response->second);
  }
  return out;
}

}  // namespace ovrin::tools
