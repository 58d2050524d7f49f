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

pluginsdk::ToolInfo setTokenToolInfo() {
  // Not read-only, and destructive: it replaces the stored token and address, and a changed
  // base_url sends the token and every later call somewhere else, so a client should ask before
  // a model runs it. The same token and address stored again change nothing more.
  return {"设置 Plotra Token", {false, true, true, false}};
}

pluginsdk::PluginInfo plotraPluginInfo(std::string version) {
  return {
      "Plotra 短剧剧本创作",
      std::move(version),
      "Plotra 是短剧剧本创作服务。首次使用（或服务回答 token 无效）时，先调用 plotra_set_token "
      "设置 token（服务不在默认地址时一并给出 base_url）。一切工作都在项目里进行："
      "plotra_list_projects 查找项目，plotra_create_project 创建项目。"
      "每个项目依次经过四个阶段：synopsis（故事梗概）-> outline（分段大纲）-> detail（分集细纲）"
      "-> script（剧本）；每个阶段用 plotra_generate_<阶段> 生成新版本，或用 plotra_manual_<阶段> "
      "手工提交，后一阶段以前一阶段的某个版本为基础。version_number 是阶段内的版本号（1、2、3……），"
      "读取、对比（plotra_version_diff）和回滚（plotra_rollback_version）都用它；version_id 是 "
      "script 版本的 ID，只用于 plotra_stop_script_generation 和 "
      "plotra_resume_script_generation。plotra_project_status 和 plotra_pipeline_status "
      "显示项目进行到哪一步，plotra_active_generation_tasks 显示正在运行的生成任务。"};
}

PlotraPlugin::PlotraPlugin(std::shared_ptr<AnswerCosts> answer_costs)
    : BasePlugin("plotra"),
      answer_costs_(std::move(answer_costs)),
      tools_(pluginsdk::NewToolPlugin("plotra", {})) {
  // AddTool refuses only an empty name or a missing handler, and neither occurs here.
  (void)tools_->AddTool(
      setTokenToolDef(),
      [this](const ContextPtr& ctx, const json::Object& args) { return handleSetToken(ctx, args); },
      setTokenToolInfo());
  // Built once: the rows are immutable, and rebuilding them per call would cost every call.
  for (toolSpec& row : sdkToolSpecs()) {
    ToolDef def;
    def.Name = row.Name;
    def.Description = row.Description;
    def.Parameters = row.Parameters;
    pluginsdk::ToolInfo info = row.Info;
    (void)tools_->AddTool(def, handleSDKTool(std::move(row)), std::move(info));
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

pluginsdk::ToolInfo PlotraPlugin::GetToolInfo(const std::string& name) const {
  return tools_->GetToolInfo(name);
}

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
