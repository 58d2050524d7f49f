// The pieces of plugin-host that read what a person types and shape what it prints: argument
// typing by the declared parameters, suggestions, completion, the display of results, the
// masking of secrets in every spelling, and where the configuration lives.
#include <gtest/gtest.h>

#include <map>

#include "common/json.h"
#include "plugin-host/args.h"
#include "plugin-host/call.h"
#include "plugin-host/config_store.h"
#include "plugin-host/host.h"
#include "plugin-host/mask.h"
#include "plugin-host/render.h"
#include "plugin-host/shell.h"

namespace ovrin::tools {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;
using pluginsdk::ToolResult;

ToolParam Param(std::string name, std::string type, json::Object items = {}) {
  return ToolParam{.Name = std::move(name), .Type = std::move(type), .Items = std::move(items)};
}

// One parameter of every kind, as the plotra catalogue declares them.
ToolDef Tool() {
  return ToolDef{.Name = "plotra_create_project",
                 .Parameters = {Param("project_name", "string"), Param("episode_count", "integer"),
                                Param("duration", "number"), Param("create_new", "boolean"),
                                Param("scenes", "array", {{"type", "string"}}),
                                Param("tags", "array", {{"type", "object"}}),
                                Param("episode", "object"), Param("odd", "uuid")}};
}

std::string Text(const Result<json::Value>& v) {
  if (!v) return "error: " + v.error().message();
  auto text = json::Marshal(*v);
  return text.ok() ? *text : "?";
}

TEST(ArgsTest, ValuesAreReadByTheParameterType) {
  struct Case {
    std::string param;
    std::string text;
    std::string want;  // compact JSON, or "error: ..."
  };
  const std::vector<Case> cases = {
      // Text stays text, however much it looks like JSON.
      {"project_name", "2024.10", R"("2024.10")"},
      {"project_name", "1.0", R"("1.0")"},
      {"project_name", "007", R"("007")"},
      {"project_name", "true", R"("true")"},
      {"project_name", "[1,2]", R"("[1,2]")"},
      {"project_name", "长安", R"("长安")"},
      {"project_name", R"("quoted")", R"("quoted")"},  // one JSON string: its text
      {"project_name", R"("a" and "b")", R"("\"a\" and \"b\"")"},
      {"odd", "12", R"("12")"},  // a type this host does not know is text
      {"project_name", "", R"("")"},
      {"episode_count", "", R"("")"},  // empty is "not given" for the plugin, whatever the type
      // Integers: decimal digits only.
      {"episode_count", "12", "12"},
      {"episode_count", " -3 ", "-3"},
      {"episode_count", "+4", "4"},
      {"episode_count", "2.5", R"(error: episode_count: expected an integer, got "2.5")"},
      {"episode_count", "abc", R"(error: episode_count: expected an integer, got "abc")"},
      {"episode_count", "99999999999999999999",
       R"(error: episode_count: "99999999999999999999" is beyond the range of a 64-bit integer)"},
      // Numbers: decimal, with fraction and exponent; no hexadecimal, inf or nan.
      {"duration", "1.5", "1.5"},
      {"duration", "1e3", "1000"},
      {"duration", "-.5", "-0.5"},
      {"duration", "0x10", R"(error: duration: expected a number, got "0x10")"},
      {"duration", "inf", R"(error: duration: expected a number, got "inf")"},
      {"duration", "1e999", R"(error: duration: "1e999" is beyond the range of a number)"},
      // Booleans: the words the plugin itself accepts.
      {"create_new", "true", "true"},
      {"create_new", "Yes", "true"},
      {"create_new", "off", "false"},
      {"create_new", "0", "false"},
      {"create_new", "maybe", R"(error: create_new: expected true or false, got "maybe")"},
      // Lists: JSON, or texts separated by commas for a list of texts.
      {"scenes", R"(["咖啡馆","天台"])", R"(["咖啡馆","天台"])"},
      {"scenes", "咖啡馆, 天台,,", R"(["咖啡馆","天台"])"},
      {"scenes", "5", R"(["5"])"},
      {"tags", R"([{"id":1}])", R"([{"id":1}])"},
      {"tags", "a,b", R"(error: tags: expected a JSON list such as [1,2], got "a,b")"},
      // Objects: JSON objects only.
      {"episode", R"({"title":"x"})", R"({"title":"x"})"},
      {"episode", "[]", R"(error: episode: expected a JSON object such as {"key": "value"}, got "[]")"},
  };
  const ToolDef tool = Tool();
  for (const Case& c : cases) {
    const ToolParam* p = nullptr;
    for (const auto& q : tool.Parameters) {
      if (q.Name == c.param) p = &q;
    }
    ASSERT_NE(p, nullptr) << c.param;
    EXPECT_EQ(Text(ReadParamValue(*p, c.text)), c.want) << c.param << "=" << c.text;
  }
}

TEST(ArgsTest, CallArgumentsTakeEveryForm) {
  std::map<std::string, std::string> files = {{"notes.txt", "第一行\n第二行\n"},
                                              {"episode.json", R"({"title": "from a file"})"}};
  ArgInput input;
  input.read_file = [&](const std::string& path) -> Result<std::string> {
    const auto it = files.find(path);
    if (it == files.end()) return Error("read " + path + ": No such file or directory");
    return it->second;
  };
  input.read_stdin = [] { return Result<std::string>(std::string(R"({"episode_count": 3})")); };

  struct Case {
    std::vector<std::string> args;
    std::string want;  // compact JSON of the arguments, or "error: ..."
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"project_name=2024.10", "episode_count=3"}, R"({"episode_count":3,"project_name":"2024.10"})"},
      {{"project_name:=2024.10"}, R"({"project_name":2024.1})"},  // := is JSON, as asked
      {{"episode:=null"}, R"({"episode":null})"},
      {{"episode_count=1", "episode_count=2"}, R"({"episode_count":2})"},
      {{"project_name=@notes.txt"}, R"({"project_name":"第一行\n第二行\n"})"},
      {{"episode=@episode.json"}, R"({"episode":{"title":"from a file"}})"},
      {{"episode:=@episode.json"}, R"({"episode":{"title":"from a file"}})"},
      {{"project_name=\\@home"}, R"({"project_name":"@home"})"},
      {{"project_name=@missing.txt"}, "error: project_name: read missing.txt: No such file or directory"},
      {{"-"}, R"({"episode_count":3})"},
      {{R"({"project_name": 7})"}, R"({"project_name":7})"},  // a whole object goes as it stands
      {{R"({"projct_name": 7})"},
       R"(error: plotra_create_project has no parameter "projct_name"; did you mean project_name?)"},
      {{"pgae=2"},
       "error: plotra_create_project has no parameter \"pgae\"; its parameters: project_name "
       "episode_count duration create_new scenes tags episode odd"},
      {{"episode_cuont=2"},
       R"(error: plotra_create_project has no parameter "episode_cuont"; did you mean episode_count?)"},
      {{"episode_count:={"}, "error: episode_count: not valid JSON: json: "},
      {{"{not json"}, "error: arguments: json: "},
      {{"no-equals"}, R"(error: expected key=value, got "no-equals")"},
      {{"episode_count=x"}, R"(error: episode_count: expected an integer, got "x")"},
  };
  for (const Case& c : cases) {
    auto got = ParseToolArgs(Tool(), c.args, input);
    const std::string text = got ? json::Marshal(json::Value(*got)).value()
                                 : "error: " + got.error().message();
    if (c.want.rfind("error: ", 0) == 0 && c.want.back() == ' ') {
      EXPECT_EQ(text.substr(0, c.want.size()), c.want) << (c.args.empty() ? "" : c.args[0]);
    } else {
      EXPECT_EQ(text, c.want) << (c.args.empty() ? "" : c.args[0]);
    }
  }

  // Without a source for "-" and @FILE (the shell), those forms say so instead of reading.
  EXPECT_EQ(ParseToolArgs(Tool(), {"-"}, ArgInput{}).error().message(),
            "- (arguments from standard input) is not available here");
}

TEST(ArgsTest, UnknownToolsGetTheNearestName) {
  const std::vector<ToolDef> tools = {{.Name = "plotra_list_projects"},
                                      {.Name = "plotra_project_status"},
                                      {.Name = "plotra_set_token"}};
  struct Case {
    std::string name;
    std::string error;  // "" when found
  };
  const std::vector<Case> cases = {
      {"plotra_set_token", ""},
      {"list_projects", R"(unknown tool "list_projects"; did you mean plotra_list_projects?)"},
      {"plotra_list_project", R"(unknown tool "plotra_list_project"; did you mean plotra_list_projects?)"},
      {"plotra_porject_status", R"(unknown tool "plotra_porject_status"; did you mean plotra_project_status?)"},
      {"delete_everything", R"(unknown tool "delete_everything"; `tools` lists the 3 it has)"},
  };
  for (const Case& c : cases) {
    auto found = FindTool(tools, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << c.name;
      EXPECT_EQ((*found)->Name, c.name);
    } else {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
  EXPECT_EQ(FindTool({}, "x").error().message(), R"(unknown tool "x"; the plugin offers no tools)");
}

TEST(ArgsTest, TabOffersCommandsToolsAndParameters) {
  const std::vector<ToolDef> tools = {
      {.Name = "example_echo", .Parameters = {Param("text", "string"), Param("repeat", "integer")}},
      {.Name = "example_wait", .Parameters = {Param("ms", "integer")}}};
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {"call ", "config ", "exit ", "help ", "quit ", "secret ", "tools "}},
      {"c", {"call ", "config "}},
      {"call ", {"example_echo ", "example_wait "}},
      {"call example_e", {"example_echo "}},
      {"tools example_w", {"example_wait "}},
      {"call example_echo ", {"text=", "repeat="}},
      {"call example_echo text=hi r", {"repeat="}},
      {"call example_echo text=h", {}},  // a value is not completed
      {"call nothing ", {}},
      {"help x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Completions(tools, c.line), c.want) << c.line;
}

TEST(RenderTest, ResultsReadAsTextWithoutEscapesOrControlCharacters) {
  struct Case {
    std::string name;
    ToolResult result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"markup in JSON output shows as itself",
       {.Success = true, .Output = R"({"a": "\u003cb\u003e \u0026 c", "d": "\\u003c"})"},
       R"({"a": "<b> & c", "d": "\\u003c"})"},
      {"plain text output is left alone", {.Success = true, .Output = R"(not json \u003c)"},
       R"(not json \u003c)"},
      {"a refusal with the service's answer",
       {.Success = false,
        .Data = {{"status_code", 404.0}, {"response", {{"message", "<none>"}}}},
        .Error = "项目不存在: 999"},
       "error: 项目不存在: 999\nstatus: 404\nresponse: {\n  \"message\": \"<none>\"\n}"},
      {"no answer: no status 0, no response null",
       {.Success = false,
        .Data = {{"status_code", 0.0}, {"response", nullptr}},
        .Error = "network error: Couldn't connect to server"},
       "error: network error: Couldn't connect to server"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderToolResult(c.result), c.want) << c.name;

  EXPECT_EQ(ForTerminal("500 \x1b[31mred\x07\r\n\tok \xc2\x9b""2J \x7f"),
            "500 \\u001b[31mred\\u0007\\u000d\n\tok \\u009b2J \\u007f");
  EXPECT_EQ(ForTerminal("长安 ©"), "长安 ©");  // other UTF-8 untouched

  ToolResult r{.Success = false, .Output = "", .Data = {{"n", 1.0}}, .Error = "x"};
  EXPECT_EQ(RenderToolResultJSON(r), R"({"success":false,"data":{"n":1},"error":"x"})");
}

TEST(RenderTest, AdviceForFailuresAPersonCanFix) {
  const std::map<std::string, std::string> proxies = {
      {"https_proxy", "http://user:secret@proxy.internal:3128"}, {"no_proxy", "localhost"}};
  const auto env = [&](const char* name) -> const char* {
    const auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : it->second.c_str();
  };
  const auto none = [](const char*) -> const char* { return nullptr; };
  const json::Object config{{"base_url", "http://127.0.0.1:9"}};
  const ToolResult network{.Success = false,
                           .Data = {{"status_code", 0.0}, {"response", nullptr}},
                           .Error = "network error: Couldn't connect to server"};
  EXPECT_EQ(AdviceFor(network, config, env).value_or(""),
            "hint: no answer from the service; is it running at http://127.0.0.1:9? Check "
            "http:// against https:// in base_url; proxy variables in effect: "
            "https_proxy=http://proxy.internal:3128, no_proxy=localhost.");
  EXPECT_EQ(AdviceFor(network, {}, none).value_or(""),
            "hint: no answer from the service; is it running at the plugin's default address "
            "(set base_url)? Check http:// against https:// in base_url; no proxy variables are "
            "set.");
  const ToolResult big{.Success = false, .Error = "frame too large: 20000000 (max 16777216)"};
  EXPECT_NE(AdviceFor(big, config, none).value_or("").find("smaller page_size"),
            std::string::npos);
  const ToolResult refused{.Success = false, .Data = {{"status_code", 404.0}}, .Error = "nope"};
  EXPECT_FALSE(AdviceFor(refused, config, none).has_value());
  EXPECT_FALSE(AdviceFor(ToolResult{.Success = true}, config, none).has_value());
}

TEST(RenderTest, AdviceForATimeOutSaysWhetherTheConnectionWasMade) {
  const auto none = [](const char*) -> const char* { return nullptr; };
  const json::Object config{{"base_url", "http://127.0.0.1:9"}};
  const std::string connected_3s =
      "hint: connected to http://127.0.0.1:9, but no answer came within 3 s (the plugin's time "
      "limit for one request, its timeout setting); the service may be overloaded, or something "
      "other than the service listens there.";
  const std::string not_connected = "hint: no answer from the service; is it running at ";
  struct Case {
    std::string error;
    std::string hint;  // the whole hint, or its beginning
  };
  const std::vector<Case> cases = {
      {"network error: Operation timed out after 3001 milliseconds with 0 bytes received",
       connected_3s},
      {"network error: Operation timed out after 3000 milliseconds with 12 out of 300 bytes "
       "received",
       connected_3s},
      {"network error: Operation timed out after 250 milliseconds with 0 bytes received",
       "hint: connected to http://127.0.0.1:9, but no answer came within 250 ms"},
      // The timer may also fire a moment early; a limit of whole seconds is told as such.
      {"network error: Operation timed out after 2999 milliseconds with 0 bytes received",
       connected_3s},
      {"network error: Operation timed out after 999 milliseconds with 0 bytes received",
       "hint: connected to http://127.0.0.1:9, but no answer came within 1 s "},
      {"network error: Operation timed out after 1500 milliseconds with 0 bytes received",
       "hint: connected to http://127.0.0.1:9, but no answer came within 1500 ms"},
      // No connection was made: the address is what to check.
      {"network error: Connection timed out after 3001 milliseconds", not_connected},
      {"network error: Failed to connect to 10.1.1.1 port 80 after 3000 ms: Connection timed out",
       not_connected},
      {"network error: Operation timed out after 3000 milliseconds", not_connected},
      {"network error: Resolving timed out after 3000 milliseconds", not_connected},
  };
  for (const Case& c : cases) {
    const ToolResult r{.Success = false,
                       .Data = {{"status_code", 0.0}, {"response", nullptr}},
                       .Error = c.error};
    const std::string hint = AdviceFor(r, config, none).value_or("");
    EXPECT_EQ(hint.substr(0, c.hint.size()), c.hint) << c.error;
  }
  // With the plugin's timeout setting known, a wait within it is told as the setting: the
  // plugin's limit covers its whole call, and libcurl's share of it may be shorter.
  const struct {
    json::Value timeout;
    std::string error;
    std::string within;
  } limits[] = {
      {1, "Operation timed out after 931 milliseconds with 0 bytes received", "within 1 s "},
      {"1", "Operation timed out after 1020 milliseconds with 0 bytes received", "within 1 s "},
      {30, "Operation timed out after 29500 milliseconds with 0 bytes received", "within 30 s "},
      // Longer than the setting (not this plugin's limit), or a setting that is not one: the
      // figure libcurl gave.
      {1, "Operation timed out after 1500 milliseconds with 0 bytes received", "within 1500 ms "},
      {"soon", "Operation timed out after 931 milliseconds with 0 bytes received",
       "within 931 ms "},
      {0, "Operation timed out after 931 milliseconds with 0 bytes received", "within 931 ms "},
  };
  for (const auto& c : limits) {
    const ToolResult timed_out{.Success = false, .Error = "network error: " + c.error};
    json::Object with_limit = config;
    with_limit["timeout"] = c.timeout;
    const std::string hint = AdviceFor(timed_out, with_limit, none).value_or("");
    EXPECT_NE(hint.find(c.within), std::string::npos) << c.error << "\n" << hint;
  }
  // The address shown is without user information, as in the other hint.
  const ToolResult r{.Success = false,
                     .Error = "network error: Operation timed out after 3001 milliseconds with 0 "
                              "bytes received"};
  EXPECT_EQ(AdviceFor(r, {{"base_url", "https://me:pw@plotra.example:8443"}}, none)
                .value_or("")
                .find("pw"),
            std::string::npos);
}

TEST(HostPiecesTest, DefaultCallLimitOutlastsThePluginsServiceLimit) {
  using std::chrono::milliseconds;
  struct Case {
    json::Object config;
    milliseconds want;
  };
  const std::vector<Case> cases = {
      {{}, milliseconds(40000)},
      {{{"timeout", 5}}, milliseconds(15000)},
      {{{"timeout", 45.7}}, milliseconds(55000)},
      {{{"timeout", " 12 "}}, milliseconds(22000)},
      {{{"timeout", "2.9"}}, milliseconds(12000)},
      {{{"timeout", 0}}, milliseconds(40000)},
      {{{"timeout", -5}}, milliseconds(40000)},
      {{{"timeout", 0.5}}, milliseconds(40000)},
      {{{"timeout", "abc"}}, milliseconds(40000)},
      {{{"timeout", true}}, milliseconds(40000)},
      {{{"timeout", nullptr}}, milliseconds(40000)},
      {{{"timeout", 1e300}}, milliseconds(86410000)},  // a day at most, and the margin
  };
  for (const Case& c : cases) {
    auto text = json::Marshal(json::Value(c.config));
    EXPECT_EQ(DefaultCallLimit(c.config).count(), c.want.count()) << (text.ok() ? *text : "?");
  }
}

TEST(ArgsTest, ToolsAndCallTakeTheSameWordsEverywhere) {
  struct ToolsCase {
    std::vector<std::string> words;
    std::string want;  // "format name", or "error: ..."
  };
  const auto describe = [](const Result<ToolsRequest>& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    const char* format = !r->format                         ? "default"
                         : *r->format == ToolsFormat::kJSON ? "json"
                                                            : "markdown";
    return std::string(format) + " " + r->name;
  };
  const std::vector<ToolsCase> tools_cases = {
      {{}, "default "},
      {{"example_echo"}, "default example_echo"},
      {{"--json"}, "json "},
      {{"--json", "example_echo"}, "json example_echo"},
      {{"example_echo", "--markdown"}, "markdown example_echo"},
      {{"--json", "--json"}, "json "},
      {{"--json", "--markdown"}, "error: tools: --json and --markdown exclude each other"},
      {{"--jsno"}, "error: tools: unknown option --jsno"},
      {{"a", "b"}, "error: tools: one tool name at most"},
  };
  for (const ToolsCase& c : tools_cases) {
    EXPECT_EQ(describe(ParseToolsWords(c.words)), c.want);
  }

  struct CallCase {
    std::vector<std::string> words;
    std::string want;  // "json? name args...", or "error: ..."
  };
  const auto call = [](const Result<CallRequest>& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    std::string out = (r->json ? "json " : "") + r->name;
    for (const auto& a : r->args) out += " " + a;
    return out;
  };
  const std::vector<CallCase> call_cases = {
      {{"example_echo", "text=a"}, "example_echo text=a"},
      {{"--json", "example_echo", "text=a"}, "json example_echo text=a"},
      {{"example_echo", "text=a", "--json"}, "json example_echo text=a"},
      {{"example_echo", "text=--json"}, "example_echo text=--json"},
      {{"example_echo", "-"}, "example_echo -"},
      {{}, "error: usage: call [--json] NAME [JSON | key=value ...]"},
      {{"--json"}, "error: usage: call [--json] NAME [JSON | key=value ...]"},
  };
  for (const CallCase& c : call_cases) {
    EXPECT_EQ(call(ParseCallWords(c.words)), c.want);
  }
}

TEST(ShellHistoryTest, NoLineThatCarriesASecretIsKept) {
  Redactor redactor;
  redactor.LearnFrom({{"token", "known-token-from-config"}});
  redactor.AddSecret("typed-with-secret-cmd");
  struct Case {
    std::string line;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"call plotra_list_projects page=2", true},
      {"call plotra_set_token token=raw-abc-123", false},
      {"call plotra_set_token   TOKEN='raw abc'", false},
      {"call plotra_set_token token:=\"raw\" base_url=http://x", false},
      {"call --json plotra_set_token token=raw", false},
      {"call plotra_set_token {\"token\": \"raw\", \"timeout\": 5}", false},
      {"call --json plotra_set_token {\"base_url\": \"x\", \"token\": \"raw\"}", false},
      {"call some_tool {\"auth\": {\"api_key\": \"raw\"}}", false},
      {"call some_tool {\"items\": [{\"password\": \"raw\"}]}", false},
      {"call some_tool access_token=raw", false},
      {"call some_tool client_secret=raw", false},
      {"call some_tool db_password=raw", false},
      {"call plotra_set_token token=@/dev/stdin", false},  // a name is enough
      {"call plotra_set_token token=\"unterminated", false},
      {"call example_remember key=note value=known-token-from-config", false},
      {"call example_echo text=typed-with-secret-cmd", false},
      {"known-token-from-config", false},  // pasted at the prompt by mistake
      {"secret token", true},
      {"secret token raw-value-typed-on-the-line", false},
      {"call example_echo text=\"a token of thanks\"", true},  // a value, not a name
      {"call example_remember key=token value=v", true},         // key names it; v is no secret
      {"tools plotra_set_token", true},
      {"config", true},
      {"help", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepInHistory(c.line, redactor), c.keep) << c.line;
  }
}

TEST(MaskTest, SecretsAreMaskedInEverySpelling) {
  const std::string token = "ab<c&d\"e\\f\nghij-tail";
  Redactor r;
  r.LearnFrom({{"token", token}});
  std::string compact;
  json::AppendQuoted(compact, token);  // \u003c \u0026 \" \\ \n, as our writer spells it
  const std::vector<std::string> spellings = {
      token,
      compact.substr(1, compact.size() - 2),
      R"(ab<c&d\"e\\f\nghij-tail)",                      // a writer that leaves <>& alone
      R"(ab\u003Cc\u0026d\"e\\f\nghij-tail)",            // upper-case hexadecimal
  };
  for (const std::string& s : spellings) {
    const std::string line = R"({"echo":")" + s + R"("})";
    const std::string scrubbed = r.Scrub(line);
    EXPECT_EQ(scrubbed.find(s), std::string::npos) << scrubbed;
    EXPECT_NE(scrubbed.find("c...tail"), std::string::npos) << scrubbed;  // the masked form stays
    if (s != token) {
      EXPECT_TRUE(json::Parse(scrubbed).ok()) << "masking broke the JSON: " << scrubbed;
    }
  }
  // A masked JSON member stays valid JSON.
  json::Value v{{"token", token}};
  MaskTokenMembers(v);
  EXPECT_EQ(v["token"], MaskToken(token));
}

TEST(ConfigPathTest, DefaultFileIsNamedAfterThePlugin) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string id;
    std::string want;  // the path, or "error: ..." (a prefix)
  };
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg/"}, {"HOME", "/home/me"}}, "plotra",
       "/x/cfg/plugin-host/plotra.json"},
      {{{"HOME", "/home/me"}}, "plotra", "/home/me/.config/plugin-host/plotra.json"},
      // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask.
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/me"}}, "example",
       "/home/me/.config/plugin-host/example.json"},
      {{}, "plotra", "error: no folder for the configuration"},
      {{{"HOME", "/h"}}, "../etc/passwd", "error: plugin ID \"../etc/passwd\" cannot name"},
      {{{"HOME", "/h"}}, ".hidden", "error: plugin ID \".hidden\" cannot name"},
      {{{"HOME", "/h"}}, "", "error: plugin ID \"\" cannot name"},
  };
  for (const Case& c : cases) {
    auto got = DefaultConfigPath(c.id, [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    const std::string text = got ? *got : "error: " + got.error().message();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.id;
  }
  EXPECT_EQ(HistoryPathFor("/a/plotra.json"), "/a/plotra.history");
  EXPECT_EQ(HistoryPathFor("/a/settings"), "/a/settings.history");
}

}  // namespace
}  // namespace ovrin::tools
