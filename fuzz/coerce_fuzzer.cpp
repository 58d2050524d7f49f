// Argument coercion against the parameters of the plugin's own tools, and the catalogue tools'
// handlers up to the point where they would need a token.
//
// The first input byte picks the tool; the rest is the arguments: a JSON object as is, any other
// JSON value or text given to every parameter of the tool.
//
// Properties: a payload holds only declared parameters, each of its declared kind, defaults where
// arguments are missing; a refusal is one of the documented texts for one of the parameters;
// coercing a payload again changes nothing; the tolerant readers agree with the conversions, and
// decimal texts read as the C library's correctly rounding strtod reads them; a catalogue tool
// without a token answers with the coercion's refusal or the missing-token text.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "common/context.h"
#include "common/strings.h"
#include "input.h"
#include "plotra/coerce.h"
#include "plotra/plugin.h"
#include "same_value.h"
#include "targets.h"

namespace ovrin::fuzz {
namespace {

using plotra::ToolParam;

struct Catalogue {
  std::shared_ptr<plotra::PlotraPlugin> plugin = plotra::NewPlotraPlugin();
  std::vector<pluginsdk::ToolDef> tools = plugin->GetTools();
};

const Catalogue& TheCatalogue() {
  static const Catalogue* catalogue = new Catalogue();
  return *catalogue;
}

bool IsMissing(const json::Value* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

bool HasKind(const json::Value& v, const std::string& type) {
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number_float() && std::isfinite(v.get<double>());
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return v.is_string();
}

bool IsDocumentedRefusal(const std::string& m, const std::vector<ToolParam>& params) {
  if (m.rfind("invalid integer: ", 0) == 0) return true;
  static const char* const kSuffixes[] = {" 必须是整数",      " 必须是数字", " 必须是布尔值",
                                          " 必须是数组",      " 必须是 JSON 数组", " 必须是对象",
                                          " 必须是 JSON 对象", " 不能为空对象"};
  for (const ToolParam& p : params) {
    if (m == "缺少参数: " + p.Name) return true;
    for (const char* suffix : kSuffixes) {
      if (m == p.Name + suffix) return true;
    }
  }
  return false;
}

void CheckPayload(const json::Object& args, const json::Object& payload,
                  const std::vector<ToolParam>& params) {
  for (const auto& [name, value] : payload) {
    bool declared = false;
    for (const ToolParam& p : params) declared = declared || p.Name == name;
    FUZZ_CHECK(declared, "undeclared " + name);
  }
  for (const ToolParam& p : params) {
    const auto arg = args.find(p.Name);
    const auto got = payload.find(p.Name);
    if (IsMissing(arg == args.end() ? nullptr : &arg->second)) {
      const bool has_default = p.Default && !p.Default->is_null();
      FUZZ_CHECK(has_default || !p.Required, "missing required " + p.Name + " accepted");
      FUZZ_CHECK((got != payload.end()) == has_default, p.Name + ": default");
      if (has_default) FUZZ_CHECK(Difference(got->second, *p.Default).empty(), p.Name);
      continue;
    }
    FUZZ_CHECK(got != payload.end() && HasKind(got->second, p.Type),
               p.Name + " is not of kind " + p.Type);
  }
}

// Texts made only of what a decimal number is made of, against strtod (the program never
// changes the C locale, so the decimal point is '.').
void CheckDecimalText(const std::string& text) {
  const std::string t(TrimSpace(text));
  if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string::npos) return;
  errno = 0;
  char* end = nullptr;
  const double want = std::strtod(t.c_str(), &end);
  const bool want_ok = end == t.c_str() + t.size() && std::isfinite(want);
  const auto got = plotra::asFloat(json::Value(text));
  FUZZ_CHECK(got.has_value() == want_ok, "\"" + t + "\": accepted " +
                                             std::to_string(got.has_value()) + " vs strtod " +
                                             std::to_string(want_ok));
  if (got) {
    FUZZ_CHECK(std::memcmp(&*got, &want, sizeof want) == 0,
               "\"" + t + "\" reads as " + std::to_string(*got) + ", strtod " +
                   std::to_string(want));
  }
}

void CheckReaders(const json::Value& v) {
  const auto as_int = plotra::asInt(v);
  (void)plotra::asFloat(v);
  (void)plotra::asBool(v);
  (void)plotra::asString(v);
  (void)plotra::asStringSlice(v);
  (void)plotra::asMapSlice(v);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const auto parsed = plotra::parseIntFlexible(s);
    FUZZ_CHECK(parsed.ok() == as_int.has_value() && (!parsed.ok() || *parsed == *as_int),
               "asInt and parseIntFlexible disagree on " + s);
    if (!parsed.ok()) FUZZ_CHECK(parsed.error().message() == "invalid integer: " + s, s);
    CheckDecimalText(s);
  }
}

}  // namespace

int Coerce(const uint8_t* data, size_t size) {
  const Catalogue& catalogue = TheCatalogue();
  Input in(data, size);
  const size_t index = in.Byte() % catalogue.tools.size();
  const pluginsdk::ToolDef& tool = catalogue.tools[index];
  const std::vector<ToolParam>& params = tool.Parameters;

  const std::string_view rest = in.Rest();
  json::Object args;
  if (auto parsed = json::Parse(rest); parsed.ok() && parsed->is_object()) {
    args = std::move(parsed->get_ref<json::Object&>());
  } else {
    const json::Value each = parsed.ok() ? std::move(*parsed) : json::Value(std::string(rest));
    for (const ToolParam& p : params) args[p.Name] = each;
  }
  for (const auto& [name, value] : args) CheckReaders(value);

  const auto payload = plotra::coercePayload(&args, params);
  // The form that takes the arguments over gives the same payload or the same refusal.
  const auto taken = plotra::coercePayload(json::Object(args), params);
  FUZZ_CHECK(taken.ok() == payload.ok(), "taking the arguments over changes the verdict");
  if (!payload.ok()) {
    FUZZ_CHECK(taken.error().message() == payload.error().message(),
               "taking the arguments over changes the refusal: " + taken.error().message());
  } else {
    const std::string diff = Difference(*taken, *payload);
    FUZZ_CHECK(diff.empty(), "taking the arguments over changes the payload at " + diff);
  }
  if (!payload.ok()) {
    FUZZ_CHECK(IsDocumentedRefusal(payload.error().message(), params), payload.error().message());
  } else {
    CheckPayload(args, *payload, params);
    const auto again = plotra::coercePayload(&*payload, params);
    FUZZ_CHECK(again.ok(), "coercing the payload again fails: " + again.error().message());
    const std::string diff = Difference(*again, *payload);
    FUZZ_CHECK(diff.empty(), "coercing the payload again changes it at " + diff);
  }

  // plotra_set_token would store its token in the shared plugin; every other tool stops at the
  // missing token (the plugin was never loaded), before anything is sent.
  if (tool.Name == "plotra_set_token") return 0;
  const auto outcome = catalogue.plugin->Execute(Context::Background(), tool.Name, args);
  FUZZ_CHECK(outcome.result && !outcome.error && !outcome.result->Success, tool.Name);
  const std::string want = payload.ok() ? "Plotra token 未配置，请先调用 plotra_set_token。"
                                        : payload.error().message();
  FUZZ_CHECK(outcome.result->Error == want, outcome.result->Error + " vs " + want);
  return 0;
}

}  // namespace ovrin::fuzz
