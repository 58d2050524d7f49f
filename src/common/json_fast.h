// The reader's fast path (simdjson), shared by Parse and Document inside the common library only:
// nothing outside src/common includes this header.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "common/json.h"

namespace ovrin::json::internal {

// This thread's parser, ready for documents as deep as kMaxDepth; nullptr when it cannot be
// allocated. It keeps the buffers sized to the largest document it read...
simdjson::dom::parser* ThreadParser();
// ...unless that document was larger than 1 MiB: then they are dropped after it.
void ReleaseLargeParserBuffers(size_t document_size);

// Whether the text holds a "-0" number, which simdjson reads as the integer 0 and so loses the
// sign that the slow parser keeps.
bool HasNegativeZero(std::string_view text);

// The Value of a parsed element, built without recursion; false when the text (used only for the
// -0 check) has to be read by the slow parser after all.
bool Convert(const simdjson::dom::element& root_element, std::string_view text, Value& root);

}  // namespace ovrin::json::internal
