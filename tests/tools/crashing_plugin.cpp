// A plugin that handshakes and loads like any other, and dies in the middle of a tool call: the
// host must report that clearly instead of waiting out its time limit.
#include <cstdlib>
#include <memory>

#include "pluginsdk/base.h"
#include "pluginsdk/sdk.h"

int main() {
  using namespace ovrin;
  using namespace ovrin::pluginsdk;
  ToolDef crash{"crash", "Exit with status 7 while the call is running.", {}, std::nullopt,
                false, false};
  auto plugin = NewToolPlugin(
      "crasher", {Tool{crash, [](const ContextPtr&, const json::Object&) -> ToolOutcome {
                         std::_Exit(7);
                       }}});
  auto sdk = SDK::New(plugin);
  sdk->SetCapsWanted({"tool.register", "tool.unregister"});
  return sdk->ServeStdio(Context::Background()).ok() ? 0 : 1;
}
