// Keeping the plugin's token off the screen.
//
// Two layers: structured output (frames, configurations) masks every member named "token"; and
// every line the host prints passes through a Redactor that replaces the token values it has seen
// in the configuration, in case a plugin echoes one in a log line or a tool output.
//
// Threads: MaskToken and MaskTokenMembers are pure. A Redactor may be used from any thread; its
// mutex guards the list of secrets.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ovrin::tools {

// The display form of a token: "" stays ""; up to 8 bytes -> that many "*"; longer -> the first
// 4 bytes, "...", the last 4 bytes.
std::string MaskToken(std::string_view token);

// Replaces, at any depth, the value of every object member named "token" (in any letter case)
// with its masked form; a value that is not text is masked by its JSON text. Null stays null.
void MaskTokenMembers(json::Value& v);
json::Object MaskedCopy(const json::Object& config);

class Redactor {
 public:
  // Remembers the "token" members of a configuration as secrets (texts of 6 bytes or more: a
  // shorter one would garble ordinary words, and is covered by MaskTokenMembers).
  void LearnFrom(const json::Object& config);
  void AddSecret(std::string_view secret);
  // `text` with every known secret replaced by its masked form.
  std::string Scrub(std::string_view text) const;

 private:
  mutable std::mutex mu_;  // guards secrets_
  std::vector<std::string> secrets_;
};

}  // namespace ovrin::tools
