// Configuration normalisation: whatever map the host hands over becomes the five settings.
//
// The input is JSON: an object is the configuration; any other value or text is given to each of
// the five keys.
//
// Properties: the texts are trimmed and never empty (the token may be), the time limit is at least
// one second; the stored form has exactly the five keys of the right kinds and normalises to
// itself; the masked token shows no more than its documented parts; a client built from the
// settings has them trimmed, without trailing slashes, and a time limit within its bound.
#include <string>

#include "check.h"
#include "common/strings.h"
#include "plotra/client.h"
#include "plotra/config.h"
#include "same_value.h"
#include "targets.h"

namespace ovrin::fuzz {
namespace {

void CheckMask(const std::string& token) {
  const std::string masked = plotra::maskToken(token);
  const std::string_view t = TrimSpace(token);
  if (t.empty()) {
    FUZZ_CHECK(masked.empty(), masked);
  } else if (t.size() <= 8) {
    FUZZ_CHECK(masked == std::string(t.size(), '*'), masked);
  } else {
    FUZZ_CHECK(masked.size() == 11 && masked.substr(0, 4) == t.substr(0, 4) &&
                   masked.substr(4, 3) == "..." && masked.substr(7) == t.substr(t.size() - 4),
               masked);
  }
}

}  // namespace

int Config(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Object m;
  if (auto parsed = json::Parse(text); parsed.ok() && parsed->is_object()) {
    m = std::move(parsed->get_ref<json::Object&>());
  } else {
    const json::Value each = parsed.ok() ? std::move(*parsed) : json::Value(std::string(text));
    for (const char* key : {"base_url", "token", "source", "operator", "timeout"}) m[key] = each;
  }

  const plotra::pluginConfig c = plotra::normalizeConfig(&m);
  for (const std::string* s : {&c.BaseURL, &c.Source, &c.Operator}) {
    FUZZ_CHECK(!s->empty() && TrimSpace(*s) == *s, "\"" + *s + "\"");
  }
  FUZZ_CHECK(TrimSpace(c.Token) == c.Token, c.Token);
  FUZZ_CHECK(c.Timeout >= 1, std::to_string(c.Timeout));

  const json::Object stored = c.asMap();
  FUZZ_CHECK(stored.size() == 5 && stored.at("timeout").is_number_integer() &&
                 stored.at("base_url").is_string() && stored.at("token").is_string() &&
                 stored.at("source").is_string() && stored.at("operator").is_string(),
             json::Value(stored).dump());
  const plotra::pluginConfig again = plotra::normalizeConfig(&stored);
  FUZZ_CHECK(Difference(again.asMap(), stored).empty(), "normalising the stored form changes it");
  CheckMask(c.Token);

  auto client = plotra::NewAgentClient(c);
  FUZZ_CHECK(client.ok() == !c.Token.empty(), c.Token);
  if (client.ok()) {
    const std::string& base = client->baseURL();
    FUZZ_CHECK(base.empty() || base.back() != '/', base);
    FUZZ_CHECK(TrimSpace(client->source()) == client->source() && !client->source().empty(),
               client->source());
    FUZZ_CHECK(client->timeout().count() >= 1000 &&
                   client->timeout().count() / 1000 <= c.Timeout,
               std::to_string(client->timeout().count()));
  } else {
    FUZZ_CHECK(client.error().message() == "Plotra token 未配置，请先调用 plotra_set_token。",
               client.error().message());
  }
  return 0;
}

}  // namespace ovrin::fuzz
