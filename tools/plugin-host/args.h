// Reading what a person types: tool arguments on the command line and lines of the shell.
//
// Tool arguments are read against the tool's declared parameters (the definitions the plugin
// offered when it was loaded), the way httpie reads a request:
//   key=value    text for a "string" parameter (and any type this host does not know); read by
//                the parameter's type otherwise: "integer" decimal digits, "number" a decimal
//                number, "boolean" true/false (also yes/no, on/off, 1/0), "array" a JSON list
//                (or, for a list of texts, comma-separated texts), "object" a JSON object.
//                An empty value is the empty text whatever the type: the plugin treats it as
//                not given, which is how one clears a setting on the command line.
//                A value that is one JSON string in double quotes ("text") is that string.
//   key:=JSON    the value as JSON, whatever the type
//   key=@FILE    the value read from FILE, then as key=value; key:=@FILE reads JSON from FILE;
//                key=\@text is the text "@text"
//   {...}        one JSON object as the only argument: the arguments as they stand
//   -            as the only argument: one JSON object read from standard input
// A name the tool does not declare, a tool the plugin does not offer, and a value that cannot be
// read as its parameter's type are errors before anything is sent; they name what was wrong and,
// where a near name exists, suggest it ("did you mean ..."). Reading a text by its type, and the
// names, are the SDK's argument checker's (pluginsdk/check_args.h); what is read here is the
// words.
//
// Pure functions apart from the reads that ArgInput does; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "pluginsdk/check_args.h"
#include "pluginsdk/records.h"

namespace ovrin::tools {

// As "key=value", the value always the text (for configuration settings: a token made of digits
// stays a text and keeps its leading zeros). Errors: "expected key=value, got <text>" (no "=", or
// nothing before it).
Result<std::pair<std::string, json::Value>> ParseKeyText(std::string_view arg);

// Where @FILE and "-" read from. An absent function makes that form an error (the shell reads its
// commands from standard input, so "-" has nothing to read there).
struct ArgInput {
  std::function<Result<std::string>(const std::string& path)> read_file;
  std::function<Result<std::string>()> read_stdin;
};
// Files through the file system, "-" from this process's standard input.
ArgInput ProcessArgInput();

// `text` read as a value of parameter `p` (the key=value rules above). Errors name the
// parameter: `page: expected an integer, got "2.5"`.
Result<json::Value> ReadParamValue(const pluginsdk::ToolParam& p, std::string_view text);

// The tool named `name` among `tools`. Error: `unknown tool "x"; did you mean y?` (the suggestion
// only when a near name exists).
Result<const pluginsdk::ToolDef*> FindTool(const std::vector<pluginsdk::ToolDef>& tools,
                                           std::string_view name);

// The arguments of `call NAME ARGS...` for `tool`: nothing (an empty object), one JSON object, "-",
// or any number of key=value / key:=JSON pairs (a later key replaces an earlier one). Errors:
// "arguments: <json error>" for a text that starts with "{" but is not a JSON object; "expected
// key=value, got <text>"; `example_echo has no parameter "txet"; did you mean text?`; the errors
// of ReadParamValue and of the reads.
Result<json::Object> ParseToolArgs(const pluginsdk::ToolDef& tool,
                                   const std::vector<std::string>& args, const ArgInput& input);

// The closest of `candidates` to `word` (a small edit distance, or one name ending with the
// other, as "list_projects" and "plotra_list_projects"); nullopt when none is close. The SDK's,
// which suggests the names of parameters too.
using pluginsdk::Suggest;

// Splits a shell line into words at blanks, honouring '...' and "..." quotes (a backslash escapes
// the next character outside single quotes). When the word `json_after` (a count of leading
// words) is reached and the rest of the line starts with "{", the rest is one word as it stands,
// so that `call tool {"a": "b c"}` keeps its JSON intact. Errors: "unterminated quote".
Result<std::vector<std::string>> SplitShellLine(std::string_view line, size_t json_after = 2);

}  // namespace ovrin::tools
