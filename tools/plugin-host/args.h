// Reading what a person types: tool arguments on the command line and lines of the shell.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace ovrin::tools {

// "key=value" -> key and value; the value is JSON when it parses as JSON (numbers, true, null,
// [..], {..}, "quoted"), else the text as given (so name=张三 and page=2 both do what one means).
// Errors: "expected key=value, got <text>" (no "=", or nothing before it).
Result<std::pair<std::string, json::Value>> ParseKeyValue(std::string_view arg);
// As ParseKeyValue, but the value is always the text (for configuration settings: a token made
// of digits stays a text and keeps its leading zeros).
Result<std::pair<std::string, json::Value>> ParseKeyText(std::string_view arg);

// The arguments of `call NAME ...`: nothing (an empty object); one JSON object; or any number of
// key=value pairs (a later key replaces an earlier one). Errors: "arguments: <json error>" for a
// text that starts with "{" but is not a JSON object; the errors of ParseKeyValue.
Result<json::Object> ParseToolArgs(const std::vector<std::string>& args);

// Splits a shell line into words at blanks, honouring '...' and "..." quotes (a backslash escapes
// the next character outside single quotes). When the word `json_after` (a count of leading
// words) is reached and the rest of the line starts with "{", the rest is one word as it stands,
// so that `call tool {"a": "b c"}` keeps its JSON intact. Errors: "unterminated quote".
Result<std::vector<std::string>> SplitShellLine(std::string_view line, size_t json_after = 2);

}  // namespace ovrin::tools
