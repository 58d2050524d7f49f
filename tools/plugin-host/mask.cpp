/*
 * Masks tokens in two ways. MaskTokenMembers walks a JSON value recursively and replaces each
 * member whose key is "token", in any letter case, with MaskToken's display form. Redactor
 * collects secrets from configurations and turns each one into a raw spelling and four
 * JSON-escaped spellings, each paired with the mask spelt the same way. It keeps these pairs
 * deduplicated and sorted longest first under mu_. Scrub then replaces every occurrence of each
 * spelling in that order, so only secrets passed to LearnFrom or AddSecret beforehand are hidden.
 */
#include "plugin-host/mask.h"

#include <algorithm>

#include "common/strings.h"

namespace ovrin::tools {
namespace {

bool IsTokenKey(std::string_view key) {
  return EqualFoldAscii(key, "token");
}

// A secret shorter than this after trimming is never learnt: "abc12" (5 bytes) returns early from
// AddSecret.
constexpr size_t kMinScrubbedSecret = 6;

// The body of a JSON string literal for `s`, as a writer with or without the "<>&" escapes
// spells it, and with lower- or upper-case hexadecimal digits.
std::string JSONBody(std::string_view s, bool markup, bool upper) {
  const char* hex = upper ? kHexDigitsUpper : kHexDigits;
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (markup && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string MaskToken(std::string_view token) { return MaskSecret(token); }

void MaskTokenMembers(json::Value& v) {
  if (v.is_object()) {
    // A member that gets masked is not descended into; every other member and array element is
    // walked, so tokens at any depth are reached.
    for (auto& [key, member] : v.items()) {
      if (IsTokenKey(key) && !member.is_null()) {
        if (member.is_string()) {
          member = MaskToken(member.get_ref<const std::string&>());
        } else {
          auto text = json::Marshal(member);
          // A value that fails to marshal is masked as the text "?".
          member = MaskToken(text.ok() ? *text : std::string("?"));
        }
      } else {
        MaskTokenMembers(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& element : v) MaskTokenMembers(element);
  }
}

json::Object MaskedCopy(const json::Object& config) {
  json::Value v(config);
  MaskTokenMembers(v);
  return v.get<json::Object>();
}

void Redactor::LearnFrom(const json::Object& config) {
  for (const auto& [key, value] : config) {
    if (!IsTokenKey(key)) continue;
    if (value.is_string()) {
      AddSecret(value.get_ref<const std::string&>());
    } else if (value.is_number()) {
      // A numeric token is learnt by its FormatNumber text, the only spelling of it that Scrub
      // will look for.
      AddSecret(json::FormatNumber(value.get<double>()));
    }
  }
}

void Redactor::AddSecret(std::string_view secret) {
  // The plugin trims the token it uses; what it might echo is the trimmed form.
  secret = TrimSpace(secret);
  if (secret.size() < kMinScrubbedSecret) return;
  const std::string masked = MaskToken(secret);
  // One raw spelling plus four JSON bodies (markup off or on, lower or upper hex). For a secret
  // without escapable bytes all five texts are equal, and the check below keeps only one.
  std::vector<Spelling> spellings{{std::string(secret), masked}};
  for (const bool markup : {false, true}) {
    for (const bool upper : {false, true}) {
      spellings.push_back({JSONBody(secret, markup, upper), JSONBody(masked, markup, upper)});
    }
  }
  // The spellings are built before the lock is taken; only the merge into spellings_ is guarded.
  std::lock_guard<std::mutex> g(mu_);
  for (auto& s : spellings) {
    const bool known = std::any_of(spellings_.begin(), spellings_.end(),
                                   [&](const Spelling& k) { return k.text == s.text; });
    // Deduplication is by secret text, so the first mask recorded for a text stays even if a later
    // spelling would pair it with a different mask.
    if (!known) spellings_.push_back(std::move(s));
  }
  // Longest first, so that a secret containing another one is replaced whole.
  std::stable_sort(spellings_.begin(), spellings_.end(), [](const Spelling& a, const Spelling& b) {
    return a.text.size() > b.text.size();
  });
}

std::string Redactor::Scrub(std::string_view text) const {
  std::string out(text);
  std::lock_guard<std::mutex> g(mu_);
  for (const Spelling& s : spellings_) {
    for (size_t pos = out.find(s.text); pos != std::string::npos;
         pos = out.find(s.text, pos + s.masked.size())) {
      out.replace(pos, s.text.size(), s.masked);
    }
  }
  return out;
}

}  // namespace ovrin::tools
