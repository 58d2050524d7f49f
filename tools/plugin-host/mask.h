// Keeping the plugin's token off the screen.
//
// Two layers: structured output (frames, configurations) masks every member named "token"; and
// every line the host prints passes through a Redactor that replaces the token values it has seen
// in the configuration, in case a plugin echoes one in a log line or a tool output. A secret
// printed inside JSON text may be escaped ("<" as \u003c or \u003C, "\"" as \", control
// characters as \u00XX), so the Redactor looks for each of those spellings too and puts the
// masked form in the same spelling, which keeps the JSON around it valid.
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
  // `text` with every known secret, in every spelling, replaced by its masked form.
  std::string Scrub(std::string_view text) const;

 private:
  struct Spelling {
    std::string text;    // the secret as it may appear
    std::string masked;  // what replaces it, spelt the same way
  };
  mutable std::mutex mu_;  // guards spellings_
  std::vector<Spelling> spellings_;  // longest first
};

}  // namespace ovrin::tools
