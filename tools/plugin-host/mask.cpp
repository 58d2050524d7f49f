#include "plugin-host/mask.h"

#include <algorithm>

#include "common/strings.h"

namespace ovrin::tools {
namespace {

bool IsTokenKey(std::string_view key) {
  static constexpr std::string_view kToken = "token";
  return key.size() == kToken.size() &&
         std::equal(key.begin(), key.end(), kToken.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

constexpr size_t kMinScrubbedSecret = 6;

}  // namespace

std::string MaskToken(std::string_view token) { return MaskSecret(token); }

void MaskTokenMembers(json::Value& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (IsTokenKey(key) && !member.is_null()) {
        if (member.is_string()) {
          member = MaskToken(member.get_ref<const std::string&>());
        } else {
          auto text = json::Marshal(member);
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
      AddSecret(json::FormatNumber(value.get<double>()));
    }
  }
}

void Redactor::AddSecret(std::string_view secret) {
  // The plugin trims the token it uses; what it might echo is the trimmed form.
  secret = TrimSpace(secret);
  if (secret.size() < kMinScrubbedSecret) return;
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
    secrets_.emplace_back(secret);
    // Longest first, so that a secret containing another one is replaced whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

std::string Redactor::Scrub(std::string_view text) const {
  std::string out(text);
  std::lock_guard<std::mutex> g(mu_);
  for (const std::string& secret : secrets_) {
    const std::string masked = MaskToken(secret);
    for (size_t pos = out.find(secret); pos != std::string::npos;
         pos = out.find(secret, pos + masked.size())) {
      out.replace(pos, secret.size(), masked);
    }
  }
  return out;
}

}  // namespace ovrin::tools
