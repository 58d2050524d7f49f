// The plugin's five service settings: the configuration keys, their defaults, the record that the
// tool dispatcher and the service client read, and the masked display form of the token.
//
// Configuration keys (a string-keyed map of JSON values): base_url, token, source, operator,
// timeout. Values of an unusable kind fall back to the key's default; nothing here fails.
// Everything is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ovrin::plotra {

// The plain-HTTP service on the local machine, without a path.
inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultSource = "agent";
inline constexpr std::string_view kDefaultOperator = "ovrin";
inline constexpr int64_t kDefaultTimeoutSeconds = 30;

struct pluginConfig {
  std::string BaseURL;   // never empty after normalizeConfig; trailing "/" kept (the client strips it)
  std::string Token;     // trimmed; may be empty (tool calls then fail until a token is set)
  std::string Source;    // never empty
  std::string Operator;  // never empty
  int64_t Timeout = kDefaultTimeoutSeconds;  // seconds, at least 1

  // Exactly the five keys: base_url, token, source, operator as texts and timeout as an integer.
  // This is the only form the plugin ever stores.
  json::Object asMap() const;
};

// Reads the five settings from `m` (null behaves as an empty map). Texts are read with asString
// (a number 8080 gives "8080") and trimmed; empty ones take their defaults ("agent", "ovrin", the
// default base URL; the token has none). timeout: an integer, a number truncated toward zero, or
// a text by parseIntFlexible; anything not greater than 0, out of range or of another kind
// gives 30.
pluginConfig normalizeConfig(const json::Object* m);

// Display form of a token: trimmed; "" stays ""; up to 8 bytes -> that many "*"; longer -> the
// first 4 bytes, "...", the last 4 bytes.
std::string maskToken(std::string_view token);

}  // namespace ovrin::plotra
