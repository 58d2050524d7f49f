// The plugin object, its assembly and the set-token tool.
#include "plotra/plugin.h"

#include <utility>

#include "plotra/catalogue.h"
#include "plotra/coerce.h"
#include "plotra/config.h"

namespace ovrin::plotra {

using pluginsdk::ToolDef;
using pluginsdk::ToolOutcome;

ToolDef setTokenToolDef() {
  ToolDef def;
  def.Name = "plotra_set_token";
  def.Description =
      "设置或更新 Plotra Agent Token，并持久化到插件配置。首次使用 Plotra "
      "相关工具前，应先调用此工具。";
  // Informational for the host and the agent only: the handler reads the raw arguments.
  def.Parameters = {
      pluginsdk::StringParam("token", "Plotra Agent Token", true),
      pluginsdk::StringParam("base_url", "Plotra Backend 地址", false),
      pluginsdk::StringParam("source", "X-Agent-Source", false),
      pluginsdk::StringParam("operator", "X-Agent-Operator", false),
      pluginsdk::IntegerParam("timeout", "HTTP 超时时间（秒）", false),
  };
  return def;
}

PlotraPlugin::PlotraPlugin(std::shared_ptr<AnswerCosts> answer_costs)
    : BasePlugin("plotra"),
      answer_costs_(std::move(answer_costs)),
      tools_(pluginsdk::NewToolPlugin("plotra", {})) {
  // AddTool refuses only an empty name or a missing handler, and neither occurs here.
  (void)tools_->AddTool(setTokenToolDef(), [this](const ContextPtr& ctx, const json::Object& args) {
    return handleSetToken(ctx, args);
  });
  // Built once: the rows are immutable, and rebuilding them per call would cost every call.
  for (toolSpec& row : sdkToolSpecs()) {
    ToolDef def;
    def.Name = row.Name;
    def.Description = row.Description;
    def.Parameters = row.Parameters;
    (void)tools_->AddTool(def, handleSDKTool(std::move(row)));
  }
}

std::shared_ptr<PlotraPlugin> NewPlotraPlugin(std::shared_ptr<AnswerCosts> answer_costs) {
  return std::make_shared<PlotraPlugin>(std::move(answer_costs));
}

void PlotraPlugin::SetConfigUpdater(ConfigUpdater updater) {
  std::lock_guard<std::mutex> lock(updater_mu_);
  update_config_ = std::move(updater);
}

void PlotraPlugin::storeNormalized(const json::Object& config) {
  SetConfig(normalizeConfig(&config).asMap());
}

Result<void> PlotraPlugin::OnLoad(const ContextPtr&, const json::Object& config) {
  storeNormalized(config);
  return Ok();
}

Result<void> PlotraPlugin::OnConfigUpdate(const ContextPtr&, const json::Object& config) {
  storeNormalized(config);
  return Ok();
}

Result<void> PlotraPlugin::OnUnload(const ContextPtr&) { return Ok(); }

std::vector<ToolDef> PlotraPlugin::GetTools() const { return tools_->GetTools(); }

ToolOutcome PlotraPlugin::Execute(const ContextPtr& ctx, const std::string& name,
                                  json::Object args) {
  return tools_->Execute(ctx, name, std::move(args));
}

pluginsdk::ToolHandler PlotraPlugin::handleSDKTool(toolSpec row) const {
  return sdkToolHandler(std::move(row), *this, answer_costs_);
}

ToolOutcome PlotraPlugin::handleSetToken(const ContextPtr& ctx, const json::Object& args) {
  auto arg = [&args](std::string_view key) { return json::FindExact(args, key); };

  const json::Value* raw_token = arg("token");
  const std::string token(TrimSpace(raw_token ? asString(*raw_token) : std::string()));
  if (token.empty()) return {pluginsdk::ErrorResult("token 不能为空"), std::nullopt};

  json::Object patch;
  patch.emplace("token", token);
  // Values go to the host as they came: the host keeps the configuration, and normalisation on
  // the way back decides what they mean. Only an empty text leaves a setting as it was; a blank
  // one is sent, and then stands for the default.
  for (const std::string_view key : {"base_url", "source", "operator", "timeout"}) {
    const json::Value* v = arg(key);
    if (v == nullptr || v->is_null() || asString(*v).empty()) continue;
    patch.emplace(std::string(key), *v);
  }
  if (auto it = patch.find("timeout"); it != patch.end()) {
    if (auto seconds = coerceInteger(it->second, "timeout")) it->second = *seconds;
  }

  ConfigUpdater update;
  {
    std::lock_guard<std::mutex> lock(updater_mu_);
    update = update_config_;
  }
  std::optional<json::Object> stored;
  if (update) {
    auto answer = update(ctx, patch);
    if (!answer) return {pluginsdk::ErrorResult(answer.error().message()), std::nullopt};
    stored = std::move(*answer);
  }
  if (stored) {
    storeNormalized(*stored);
  } else {
    json::Object merged = Config();
    for (auto& [key, value] : patch) merged.insert_or_assign(key, std::move(value));
    storeNormalized(merged);
  }

  const json::Object now = Config();
  const pluginConfig cfg = normalizeConfig(&now);
  json::Object data;
  data.emplace("configured", true);
  data.emplace("base_url", cfg.BaseURL);
  data.emplace("source", cfg.Source);
  data.emplace("operator", cfg.Operator);
  data.emplace("timeout", cfg.Timeout);
  data.emplace("token_masked", maskToken(cfg.Token));
  return {pluginsdk::DataResult("Plotra token 已更新，base_url=" + cfg.BaseURL, std::move(data)),
          std::nullopt};
}

}  // namespace ovrin::plotra
