/*
 * Turns the words a person types into a JSON argument object for a tool, checked against the
 * tool's declared parameters, and splits shell lines into those words. ParseToolArgs takes one of
 * three forms: "-" reads one object through ArgInput's read_stdin, a single word starting with "{"
 * is parsed whole, and otherwise each word is split by SplitKeyValue, looked up with FindParam,
 * optionally loaded from @FILE, then parsed as JSON (key:=) or read by type with ReadParamValue.
 * Unknown names and type errors come from the SDK's argument checker, so their wording and
 * suggestions match every host. Reads through ReadFd stop past kMaxArgumentBytes.
 */
#include "plugin-host/args.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "pluginsdk/check_args.h"

namespace ovrin::tools {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;

// Files and standard input given as arguments are for single values and small objects; this is
// far above any of those and keeps a mistaken "@/dev/zero" from eating the memory.
constexpr size_t kMaxArgumentBytes = 64 * 1024 * 1024;

// The split is at the first "=", so "q=a=b" gives key "q" and value "a=b"; an empty key is
// refused. The value is a view into `arg`, so `arg` must outlive it.
Result<std::pair<std::string, std::string_view>> SplitKeyValue(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Error("expected key=value, got " + Quote(arg));
  }
  return std::pair<std::string, std::string_view>{std::string(arg.substr(0, eq)),
                                                  arg.substr(eq + 1)};
}

// Retries reads interrupted by a signal and checks the size after each chunk, so it fails soon
// after passing 64 MiB rather than at it. The caller keeps ownership of `fd` and closes it.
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

// Any type other than the five named ones counts as text, including "string" and types this host
// does not know.
bool IsTextType(std::string_view type) {
  return type != "integer" && type != "number" && type != "boolean" && type != "array" &&
         type != "object";
}

const ToolParam* FindParam(const ToolDef& tool, std::string_view name) {
  for (const ToolParam& p : tool.Parameters) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Precondition: `name` is not declared (FindParam returned null), so CheckArgNames reports it and
// the dereference has an error to read; a one-member object lets the checker phrase the error and
// suggest a near name.
Error UnknownParam(const ToolDef& tool, const std::string& name) {
  return *pluginsdk::CheckArgNames(tool.Parameters, json::Object{{name, nullptr}}, tool.Name);
}

// Every member of a JSON object given whole must be a declared parameter.
Result<json::Object> CheckObject(const ToolDef& tool, json::Object args) {
  // Only the names are checked here; the values go to the plugin as they stand.
  if (auto unknown = pluginsdk::CheckArgNames(tool.Parameters, args, tool.Name)) return *unknown;
  return args;
}

Result<json::Object> ObjectFromText(const ToolDef& tool, std::string_view text,
                                    const std::string& what) {
  auto parsed = json::Parse(text);
  if (!parsed) return Error::Wrap(what, parsed.error());
  if (!parsed->is_object()) return Error(what + ": expected a JSON object");
  return CheckObject(tool, parsed->get<json::Object>());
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
    // O_CLOEXEC keeps the descriptor from leaking into any child process; the file is closed
    // whether or not the read succeeded.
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
  // Checked before the type, so "page=" yields the empty text even for an integer parameter.
  if (text.empty()) return json::Value(std::string());
  if (IsTextType(p.Type)) {
    // For a text parameter, "\"2\"" becomes the string 2; quoted text that is not one JSON string,
    // such as "\"a\"b\"", is kept with its quotes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      if (auto parsed = json::Parse(text); parsed.ok() && parsed->is_string()) {
        return std::move(*parsed);
      }
    }
    return json::Value(std::string(text));
  }
  // The rest reads the text by the type, as the checker of arguments does for every host.
  return pluginsdk::CheckArgValue(p, json::Value(std::string(text)));
}

// Names are gathered during the search, so on a miss the error can suggest a near name or give the
// count of tools.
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
  // TrimSpace lets " {...}" count as JSON; substr(0, 1) is safe on an empty word.
  if (args.size() == 1 && TrimSpace(args[0]).substr(0, 1) == "{") {
    return ObjectFromText(tool, args[0], "arguments");
  }
  json::Object out;
  for (const std::string& arg : args) {
    ASSIGN_OR_RETURN(auto kv, SplitKeyValue(arg));
    auto& [key, text] = kv;
    // A key that is only ":" keeps its colon and is then reported as an unknown parameter.
    const bool as_json = key.size() > 1 && key.back() == ':';
    if (as_json) key.pop_back();
    const ToolParam* p = FindParam(tool, key);
    if (p == nullptr) return UnknownParam(tool, key);

    std::string loaded;  // the content of @FILE, when the value names one
    std::string_view value = text;
    // "\@x" keeps the text "@x", and a lone "@" is the text "@", not a file.
    if (value.substr(0, 2) == "\\@") {
      value.remove_prefix(1);
    } else if (value.substr(0, 1) == "@" && value.size() > 1) {
      if (!input.read_file) return Error(key + ": @FILE is not available here");
      auto content = input.read_file(std::string(value.substr(1)));
      if (!content) return Error::Wrap(key, content.error());
      loaded = std::move(*content);
      value = loaded;
    }
    // key:=JSON bypasses ReadParamValue, so no type check happens here; with @FILE the file's
    // content is parsed.
    if (as_json) {
      auto parsed = json::Parse(value);
      if (!parsed) return Error::Wrap(key + ": not valid JSON", parsed.error());
      out[key] = std::move(*parsed);
      continue;
    }
    ASSIGN_OR_RETURN(auto read, ReadParamValue(*p, value));
    // Assignment by key, so a repeated key keeps its last value.
    out[key] = std::move(read);
  }
  return out;
}

Result<std::vector<std::string>> SplitShellLine(std::string_view line, size_t json_after) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < line.size()) {
    // Tested only between words, when exactly `json_after` words are done: with the default 2,
    // "call tool {\"a\": \"b c\"}" gives "call", "tool" and the trimmed JSON.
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
      // Inside double quotes a backslash skips the next character, so an escaped quote does not
      // close the string; single quotes have no escapes.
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
      // A quoted part joins the word it touches: a"b c" yields the one word "ab c".
      for (size_t j = i + 1; j < close; ++j) {
        if (c == '"' && line[j] == '\\' && j + 1 < close) ++j;
        word.push_back(line[j]);
      }
      i = close + 1;
      continue;
    }
    // A backslash at the very end of the line is kept as itself.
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
