// Plugin configuration: normalisation, the stored map form and token masking.
#include "plotra/config.h"

#include "plotra/coerce.h"

namespace ovrin::plotra {
namespace {

const json::Value* lookup(const json::Object* m, std::string_view key) {
  return m == nullptr ? nullptr : json::FindExact(*m, key);
}

std::string textSetting(const json::Object* m, std::string_view key, std::string_view def) {
  const json::Value* v = lookup(m, key);
  std::string text = v ? std::string(TrimSpace(asString(*v))) : std::string();
  if (text.empty()) text = def;
  return text;
}

int64_t timeoutSetting(const json::Object* m) {
  // asInt accepts exactly the usable kinds (numbers truncated, texts by parseIntFlexible) and
  // refuses booleans, lists, objects and out-of-range values, which all mean "use the default".
  const json::Value* v = lookup(m, "timeout");
  const std::optional<int64_t> seconds = v ? asInt(*v) : std::nullopt;
  if (!seconds || *seconds <= 0) return kDefaultTimeoutSeconds;
  return *seconds;
}

}  // namespace

json::Object pluginConfig::asMap() const {
  return json::Object{
      {"base_url", BaseURL}, {"token", Token},     {"source", Source},
      {"operator", Operator}, {"timeout", Timeout},
  };
}

pluginConfig normalizeConfig(const json::Object* m) {
  pluginConfig c;
  c.Timeout = timeoutSetting(m);
  c.BaseURL = textSetting(m, "base_url", kDefaultBaseURL);
  c.Source = textSetting(m, "source", kDefaultSource);
  c.Operator = textSetting(m, "operator", kDefaultOperator);
  c.Token = textSetting(m, "token", "");
  return c;
}

std::string maskToken(std::string_view token) { return MaskSecret(TrimSpace(token)); }

}  // namespace ovrin::plotra
