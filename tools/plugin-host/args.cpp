#include "plugin-host/args.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/strings.h"

namespace ovrin::tools {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;

// Files and standard input given as arguments are for single values and small objects; this is
// far above any of those and keeps a mistaken "@/dev/zero" from eating the memory.
constexpr size_t kMaxArgumentBytes = 64 * 1024 * 1024;

Result<std::pair<std::string, std::string_view>> SplitKeyValue(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Error("expected key=value, got " + Quote(arg));
  }
  return std::pair<std::string, std::string_view>{std::string(arg.substr(0, eq)),
                                                  arg.substr(eq + 1)};
}

Result<std::string> ReadFd(int fd, const std::string& what) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + what + ": " + std::strerror(errno));
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxArgumentBytes) {
      return Error("read " + what + ": more than " + std::to_string(kMaxArgumentBytes >> 20) +
                   " MiB");
    }
  }
}

bool IsTextType(std::string_view type) {
  return type != "integer" && type != "number" && type != "boolean" && type != "array" &&
         type != "object";
}

std::string ItemsType(const ToolParam& p) {
  const auto it = p.Items.find("type");
  return it != p.Items.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

Error Expected(const ToolParam& p, std::string_view what, std::string_view text) {
  return Error(p.Name + ": expected " + std::string(what) + ", got " + Quote(text));
}

Result<json::Value> ReadInteger(const ToolParam& p, std::string_view text) {
  std::string_view digits = TrimSpace(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range) {
      return Error(p.Name + ": " + Quote(text) + " is beyond the range of a 64-bit integer");
    }
    return Expected(p, "an integer", text);
  }
  return json::Value(value);
}

// A decimal number: sign, digits with an optional fraction, an optional exponent. No hexadecimal,
// no inf or nan: what a person means by a number, and what JSON can carry.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

Result<json::Value> ReadNumber(const ToolParam& p, std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!IsDecimalNumber(s)) return Expected(p, "a number", text);
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return Error(p.Name + ": " + Quote(text) + " is beyond the range of a number");
  }
  return json::Value(value);
}

Result<json::Value> ReadBoolean(const ToolParam& p, std::string_view text) {
  const std::string word = AsciiLowercase(TrimSpace(text));
  for (const char* yes : {"true", "yes", "on", "y", "1"}) {
    if (word == yes) return json::Value(true);
  }
  for (const char* no : {"false", "no", "off", "n", "0"}) {
    if (word == no) return json::Value(false);
  }
  return Expected(p, "true or false", text);
}

Result<json::Value> ReadArray(const ToolParam& p, std::string_view text) {
  if (auto parsed = json::Parse(text); parsed.ok() && parsed->is_array()) return std::move(*parsed);
  if (ItemsType(p) != "string") return Expected(p, "a JSON list such as [1,2]", text);
  // A list of texts may be written as a,b,c, as the plugin itself accepts it.
  json::Value list = json::Value::array();
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) list.push_back(std::string(piece));
    if (comma == std::string_view::npos) return list;
    rest.remove_prefix(comma + 1);
  }
}

Result<json::Value> ReadObject(const ToolParam& p, std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) {
    return Expected(p, "a JSON object such as {\"key\": \"value\"}", text);
  }
  return std::move(*parsed);
}

const ToolParam* FindParam(const ToolDef& tool, std::string_view name) {
  for (const ToolParam& p : tool.Parameters) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

Error UnknownParam(const ToolDef& tool, std::string_view name) {
  std::vector<std::string> names;
  for (const ToolParam& p : tool.Parameters) names.push_back(p.Name);
  std::string msg = tool.Name + " has no parameter " + Quote(name);
  if (names.empty()) return Error(msg + "; it takes none");
  if (auto near = Suggest(name, names)) return Error(msg + "; did you mean " + *near + "?");
  msg += "; its parameters:";
  for (const auto& n : names) msg += " " + n;
  return Error(msg);
}

// Every member of a JSON object given whole must be a declared parameter.
Result<json::Object> CheckObject(const ToolDef& tool, json::Object args) {
  for (const auto& [key, value] : args) {
    if (FindParam(tool, key) == nullptr) return UnknownParam(tool, key);
  }
  return args;
}

Result<json::Object> ObjectFromText(const ToolDef& tool, std::string_view text,
                                    const std::string& what) {
  auto parsed = json::Parse(text);
  if (!parsed) return Error::Wrap(what, parsed.error());
  if (!parsed->is_object()) return Error(what + ": expected a JSON object");
  return CheckObject(tool, parsed->get<json::Object>());
}

// Damerau-Levenshtein distance (adjacent transpositions count as one edit), byte-wise.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

Result<std::pair<std::string, json::Value>> ParseKeyText(std::string_view arg) {
  ASSIGN_OR_RETURN(auto kv, SplitKeyValue(arg));
  return std::pair<std::string, json::Value>{std::move(kv.first),
                                             json::Value(std::string(kv.second))};
}

ArgInput ProcessArgInput() {
  ArgInput in;
  in.read_file = [](const std::string& path) -> Result<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("read " + path + ": " + std::strerror(errno));
    auto text = ReadFd(fd, path);
    ::close(fd);
    return text;
  };
  in.read_stdin = []() { return ReadFd(STDIN_FILENO, "standard input"); };
  return in;
}

Result<json::Value> ReadParamValue(const ToolParam& p, std::string_view text) {
  if (text.empty()) return json::Value(std::string());
  if (IsTextType(p.Type)) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      if (auto parsed = json::Parse(text); parsed.ok() && parsed->is_string()) {
        return std::move(*parsed);
      }
    }
    return json::Value(std::string(text));
  }
  if (p.Type == "integer") return ReadInteger(p, text);
  if (p.Type == "number") return ReadNumber(p, text);
  if (p.Type == "boolean") return ReadBoolean(p, text);
  if (p.Type == "array") return ReadArray(p, text);
  return ReadObject(p, text);
}

Result<const ToolDef*> FindTool(const std::vector<ToolDef>& tools, std::string_view name) {
  std::vector<std::string> names;
  for (const ToolDef& t : tools) {
    if (t.Name == name) return &t;
    names.push_back(t.Name);
  }
  if (names.empty()) return Error("unknown tool " + Quote(name) + "; the plugin offers no tools");
  std::string msg = "unknown tool " + Quote(name);
  if (auto near = Suggest(name, names)) return Error(msg + "; did you mean " + *near + "?");
  return Error(msg + "; `tools` lists the " + std::to_string(names.size()) + " it has");
}

Result<json::Object> ParseToolArgs(const ToolDef& tool, const std::vector<std::string>& args,
                                   const ArgInput& input) {
  if (args.size() == 1 && args[0] == "-") {
    if (!input.read_stdin) return Error("- (arguments from standard input) is not available here");
    ASSIGN_OR_RETURN(auto text, input.read_stdin());
    return ObjectFromText(tool, text, "arguments from standard input");
  }
  if (args.size() == 1 && TrimSpace(args[0]).substr(0, 1) == "{") {
    return ObjectFromText(tool, args[0], "arguments");
  }
  json::Object out;
  for (const std::string& arg : args) {
    ASSIGN_OR_RETURN(auto kv, SplitKeyValue(arg));
    auto& [key, text] = kv;
    const bool as_json = key.size() > 1 && key.back() == ':';
    if (as_json) key.pop_back();
    const ToolParam* p = FindParam(tool, key);
    if (p == nullptr) return UnknownParam(tool, key);

    std::string loaded;  // the content of @FILE, when the value names one
    std::string_view value = text;
    if (value.substr(0, 2) == "\\@") {
      value.remove_prefix(1);
    } else if (value.substr(0, 1) == "@" && value.size() > 1) {
      if (!input.read_file) return Error(key + ": @FILE is not available here");
      auto content = input.read_file(std::string(value.substr(1)));
      if (!content) return Error::Wrap(key, content.error());
      loaded = std::move(*content);
      value = loaded;
    }
    if (as_json) {
      auto parsed = json::Parse(value);
      if (!parsed) return Error::Wrap(key + ": not valid JSON", parsed.error());
      out[key] = std::move(*parsed);
      continue;
    }
    ASSIGN_OR_RETURN(auto read, ReadParamValue(*p, value));
    out[key] = std::move(read);
  }
  return out;
}

std::optional<std::string> Suggest(std::string_view word, const std::vector<std::string>& candidates) {
  if (word.empty()) return std::nullopt;
  std::optional<std::string> best;
  size_t best_distance = 0;
  // Up to a third of the word may be wrong (at least one byte, at most three): closer than that
  // a suggestion helps; further, it is a guess that misleads.
  const size_t allowed = std::clamp<size_t>(word.size() / 3, 1, 3);
  for (const std::string& c : candidates) {
    size_t distance = EditDistance(word, c);
    // A missing or extra prefix ("list_projects" for "plotra_list_projects") is one step.
    const bool affix = word.size() >= 3 && c.size() > word.size() &&
                       (c.compare(c.size() - word.size(), word.size(), word) == 0 ||
                        c.compare(0, word.size(), word) == 0);
    if (affix) distance = 1;
    if (distance > allowed && !affix) continue;
    if (!best || distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

Result<std::vector<std::string>> SplitShellLine(std::string_view line, size_t json_after) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < line.size()) {
    if (!in_word && words.size() == json_after) {
      const std::string_view rest = TrimSpace(line.substr(i));
      if (!rest.empty() && rest.front() == '{') {
        words.emplace_back(rest);
        return words;
      }
    }
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      const size_t close = [&] {
        for (size_t j = i + 1; j < line.size(); ++j) {
          if (c == '"' && line[j] == '\\') {
            ++j;
            continue;
          }
          if (line[j] == c) return j;
        }
        return std::string_view::npos;
      }();
      if (close == std::string_view::npos) return Error("unterminated quote");
      for (size_t j = i + 1; j < close; ++j) {
        if (c == '"' && line[j] == '\\' && j + 1 < close) ++j;
        word.push_back(line[j]);
      }
      i = close + 1;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[i + 1]);
      i += 2;
      continue;
    }
    word.push_back(c);
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace ovrin::tools
