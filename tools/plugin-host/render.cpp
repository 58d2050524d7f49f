#include "plugin-host/render.h"

#include <algorithm>
#include <cstdlib>

#include "common/strings.h"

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
    if (!result.Output.empty()) return UnescapeMarkup(result.Output);
    if (!result.Data.empty()) return UnescapeMarkup(Indented(json::Value(result.Data)));
    return "ok";
  }
  std::string out = "error: " + (result.Error.empty() ? std::string("(no message)") : result.Error);
  const auto status = result.Data.find("status_code");
  const bool answered = status == result.Data.end() || !status->second.is_number() ||
                        status->second.get<double>() != 0;
  if (status != result.Data.end() && status->second.is_number() && answered) {
    out += "\nstatus: " + Compact(status->second);
  }
  if (const auto response = result.Data.find("response");
      response != result.Data.end() && (answered || !response->second.is_null())) {
    out += "\nresponse: " + UnescapeMarkup(Indented(response->second));
  }
  return out;
}

std::string RenderToolResultJSON(const pluginsdk::ToolResult& result) {
  std::string out;
  json::Writer w(&out);
  pluginsdk::Write(w, result);
  return out;
}

namespace {

// A proxy URL without "user:password@".
std::string WithoutUserInfo(std::string url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", host);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at >= host) url.erase(host, at + 1 - host);
  return url;
}

// The plugin's time limit for one request from its "timeout" setting (whole seconds, a number or
// a text of digits); nullopt when it has none that is usable (the plugin's default then holds).
std::optional<long long> TimeoutSetting(const json::Object& config) {
  const auto it = config.find("timeout");
  if (it == config.end()) return std::nullopt;
  long long seconds = 0;
  if (it->second.is_number()) {
    seconds = static_cast<long long>(it->second.get<double>());
  } else if (it->second.is_string()) {
    const std::string text(TrimSpace(it->second.get<std::string>()));
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    seconds = std::stoll(text);
  }
  if (seconds <= 0 || seconds > 1'000'000'000) return std::nullopt;
  return seconds;
}

// How long the plugin waited, when its request timed out after the connection was made:
// libcurl's "Operation timed out after 3001 milliseconds with 0 bytes received" (a time-out
// while connecting reads "Connection timed out ..." or "Failed to connect ..."). "3 s", or
// nullopt for any other failure. With the plugin's timeout setting known, a wait within it is
// told as the setting: the plugin's limit covers the whole call, so libcurl's part of it may be a
// little shorter than the limit (931 ms of a 1 s limit, the rest spent before the request).
std::optional<std::string> AnswerTimedOut(std::string_view error,
                                          std::optional<long long> limit_seconds) {
  constexpr std::string_view kLead = "Operation timed out after ";
  const size_t at = error.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = error.substr(at + kLead.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  const std::string_view unit = rest.substr(digits);
  if (unit.rfind(" milliseconds with ", 0) != 0) return std::nullopt;
  const long long ms = std::stoll(std::string(rest.substr(0, digits)));
  if (limit_seconds && ms <= *limit_seconds * 1000 + 50) {
    return std::to_string(*limit_seconds) + " s";
  }
  // libcurl's timer notices the limit a moment off, on either side: 3001 ms and 999 ms are the
  // 3 s and the 1 s that were set. A limit that is not whole seconds is told in milliseconds.
  const long long seconds = (ms + 500) / 1000;
  if (seconds >= 1 && std::llabs(ms - seconds * 1000) <= 50) return std::to_string(seconds) + " s";
  return std::to_string(ms) + " ms";
}

std::string TextSetting(const json::Object& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

}  // namespace

std::optional<std::string> AdviceFor(const pluginsdk::ToolResult& result,
                                     const json::Object& config,
                                     const std::function<const char*(const char*)>& getenv) {
  if (result.Success) return std::nullopt;
  if (result.Error.rfind("frame too large", 0) == 0) {
    return "hint: the answer is larger than one frame may carry (16 MiB); ask for less at a "
           "time, e.g. a smaller page_size, or one version or episode instead of all";
  }
  const auto status = result.Data.find("status_code");
  const bool no_answer = result.Error.rfind("network error", 0) == 0 ||
                         (status != result.Data.end() && status->second.is_number() &&
                          status->second.get<double>() == 0);
  if (!no_answer) return std::nullopt;
  const std::string base = TextSetting(config, "base_url");
  if (const auto waited = AnswerTimedOut(result.Error, TimeoutSetting(config))) {
    // The connection was made and the request sent: the address is right, and the question is
    // what was listening there and why it kept quiet.
    std::string hint = "hint: connected to " +
                       (base.empty() ? std::string("the service") : WithoutUserInfo(base)) +
                       ", but no answer came within " + *waited +
                       " (the plugin's time limit for one request, its timeout setting); the "
                       "service may be overloaded, or something other than the service listens "
                       "there.";
    return hint;
  }
  std::string hint = "hint: no answer from the service; ";
  hint += base.empty() ? "is it running at the plugin's default address (set base_url)?"
                       : "is it running at " + base + "?";
  hint += " Check http:// against https:// in base_url";
  std::string proxies;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    proxies += (proxies.empty() ? "" : ", ") + std::string(name) + "=" + WithoutUserInfo(value);
  }
  hint += proxies.empty() ? "; no proxy variables are set."
                          : "; proxy variables in effect: " + proxies + ".";
  return hint;
}

std::string UnescapeMarkup(std::string_view text) {
  if (text.find("\\u00") == std::string_view::npos || !json::Parse(text).ok()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    // An escape: either one of the three, turned back, or copied whole with the byte it escapes
    // (so the "u003c" after an escaped backslash is never taken for an escape).
    const std::string_view esc = text.substr(i, 6);
    if (esc == "\\u003c" || esc == "\\u003C") {
      out += '<';
    } else if (esc == "\\u003e" || esc == "\\u003E") {
      out += '>';
    } else if (esc == "\\u0026") {
      out += '&';
    } else {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    i += 5;
  }
  return out;
}

std::string ForTerminal(std::string_view text) {
  const auto escape = [](std::string& out, unsigned code) {
    out += "\\u00";
    out += kHexDigits[(code >> 4) & 0xf];
    out += kHexDigits[code & 0xf];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls, among them the one-byte CSI that some terminals obey.
      escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ovrin::tools
