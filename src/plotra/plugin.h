// The program's plugin object: the set-token tool followed by the catalogue's tools, each behind
// the generic handler, and the plugin configuration (the five service settings).
//
// PlotraPlugin fulfils Plugin, ToolPlugin, ToolInfoSource and Configurable, and neither HookPlugin
// nor PTPlugin, so the SDK answers hook and transmission requests with its missing-contract
// errors. It keeps its configuration in its BasePlugin (always the normalised five-key map once loaded) and its tools
// in a ToolPluginBase of its own, whose configuration is never used.
//
// The token is a secret supplied at run time: it never appears in a result, an output or a log
// line; results show it masked.
//
// Threads: every operation may be called from any thread, several at once (the SDK runs each host
// request on a task of its own). The BasePlugin's lock guards the configuration, each read and each
// store on its own; a set-token call's read-merge-store is not one step, so overlapping
// configuration changes end with whichever store came last. The registry is read under its own
// lock and handlers run outside it. updater_mu_ guards the configuration updater.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "plotra/dispatch.h"
#include "pluginsdk/base.h"
#include "pluginsdk/plugin.h"

namespace ovrin::plotra {

class PlotraPlugin : public pluginsdk::BasePlugin,
                     public pluginsdk::ToolPlugin,
                     public pluginsdk::ToolInfoSource,
                     public pluginsdk::Configurable {
 public:
  // Stores a configuration patch with the host: the host's merged configuration, nullopt when its
  // answer carries none, or an error (the patch was not stored).
  using ConfigUpdater = std::function<Result<std::optional<json::Object>>(
      const ContextPtr& ctx, const json::Object& patch)>;

  // Use NewPlotraPlugin; the handlers refer to the object, so it must not move. With
  // `answer_costs`, the catalogue's calls wait for their admission to the service by them (see
  // sdkToolHandler).
  explicit PlotraPlugin(std::shared_ptr<AnswerCosts> answer_costs = nullptr);
  PlotraPlugin(const PlotraPlugin&) = delete;
  PlotraPlugin& operator=(const PlotraPlugin&) = delete;

  // Replaces the updater used by plotra_set_token. Without one, set-token merges locally only.
  void SetConfigUpdater(ConfigUpdater updater);

  // Both store asMap(normalizeConfig(config)): exactly the five keys, other keys dropped, unusable
  // values as their defaults. They never fail.
  Result<void> OnLoad(const ContextPtr& ctx, const json::Object& config) override;
  Result<void> OnConfigUpdate(const ContextPtr& ctx, const json::Object& config) override;
  // Does nothing; the configuration is kept.
  Result<void> OnUnload(const ContextPtr& ctx) override;

  // plotra_set_token first, then the catalogue in its order.
  std::vector<pluginsdk::ToolDef> GetTools() const override;
  // The title and hints of a tool (its catalogue row's; set-token's own), for a host that asks.
  pluginsdk::ToolInfo GetToolInfo(const std::string& name) const override;
  // By exact registered name; an unknown name gives the failed result "unknown tool: <name>".
  pluginsdk::ToolOutcome Execute(const ContextPtr& ctx, const std::string& name,
                                 json::Object args) override;

  // The handler of plotra_set_token: reads the raw arguments (no coercion), sends the patch
  // through the updater and stores the outcome. Always a result, never an error:
  //   blank token: "token 不能为空" (nothing sent or stored);
  //   the updater fails: its error text (the configuration stays as it was);
  //   else output "Plotra token 已更新，base_url=<stored base URL>" and data {configured: true,
  //   base_url, source, operator, timeout, token_masked} read back from the stored configuration.
  pluginsdk::ToolOutcome handleSetToken(const ContextPtr& ctx, const json::Object& args);

  // The generic handler of one catalogue row, reading this plugin's configuration.
  pluginsdk::ToolHandler handleSDKTool(toolSpec row) const;

 private:
  // Stores the configuration in its normalised five-key form.
  void storeNormalized(const json::Object& config);

  mutable std::mutex updater_mu_;  // guards update_config_
  ConfigUpdater update_config_;
  const std::shared_ptr<AnswerCosts> answer_costs_;  // null: calls are not admitted
  const std::shared_ptr<pluginsdk::ToolPluginBase> tools_;
};

// The plugin with all its tools registered; empty configuration, no updater; its calls admitted
// by `answer_costs` when given.
std::shared_ptr<PlotraPlugin> NewPlotraPlugin(
    std::shared_ptr<AnswerCosts> answer_costs = nullptr);

// The definition of plotra_set_token, and its title and hints.
pluginsdk::ToolDef setTokenToolDef();
pluginsdk::ToolInfo setTokenToolInfo();

// What the plugin says about itself to a host that asks (pluginsdk/extensions.h): its title, the
// given version, and a guide to its tools for a model (projects, the four stages, version_number
// against version_id, the token tool).
pluginsdk::PluginInfo plotraPluginInfo(std::string version);

}  // namespace ovrin::plotra
