#include "plugin-host/args.h"

#include "common/strings.h"

namespace ovrin::tools {
namespace {

Result<std::pair<std::string, std::string_view>> SplitKeyValue(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Error("expected key=value, got " + Quote(arg));
  }
  return std::pair<std::string, std::string_view>{std::string(arg.substr(0, eq)),
                                                  arg.substr(eq + 1)};
}

}  // namespace

Result<std::pair<std::string, json::Value>> ParseKeyValue(std::string_view arg) {
  auto kv = SplitKeyValue(arg);
  if (!kv) return kv.error();
  auto& [key, text] = *kv;
  // An empty value is the empty text: "search=" is how one clears a filter on the command line.
  if (!text.empty()) {
    if (auto parsed = json::Parse(text); parsed.ok()) {
      return std::pair<std::string, json::Value>{std::move(key), std::move(*parsed)};
    }
  }
  return std::pair<std::string, json::Value>{std::move(key), json::Value(std::string(text))};
}

Result<std::pair<std::string, json::Value>> ParseKeyText(std::string_view arg) {
  auto kv = SplitKeyValue(arg);
  if (!kv) return kv.error();
  return std::pair<std::string, json::Value>{std::move(kv->first),
                                             json::Value(std::string(kv->second))};
}

Result<json::Object> ParseToolArgs(const std::vector<std::string>& args) {
  json::Object out;
  if (args.size() == 1 && TrimSpace(args[0]).substr(0, 1) == "{") {
    auto parsed = json::Parse(args[0]);
    if (!parsed) return Error::Wrap("arguments", parsed.error());
    if (!parsed->is_object()) return Error("arguments: expected a JSON object");
    return parsed->get<json::Object>();
  }
  for (const std::string& arg : args) {
    auto kv = ParseKeyValue(arg);
    if (!kv) return kv.error();
    out[kv->first] = std::move(kv->second);
  }
  return out;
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
