// The JSON reader, differentially: Parse (simdjson where it accepts, the fallback parser where it
// does not) against the fallback parser alone, and both against the writer.
//
// Properties: both paths give the same verdict; what both accept reads to the same value, number
// bits included (-0 stays -0); writing a value and reading the text back gives the same value,
// compact and indented, and writing it again gives the same bytes.
#include <string>
#include <string_view>

#include "check.h"
#include "common/json.h"
#include "same_value.h"
#include "targets.h"

namespace ovrin::fuzz {

int Json(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = json::Parse(text);
  const auto slow = json::internal::ParseSlow(text);
  FUZZ_CHECK(fast.ok() == slow.ok(),
             fast.ok() ? "only the fast path accepts; fallback: " + slow.error().message()
                       : "only the fallback accepts: " + fast.error().message());
  if (!fast.ok()) {
    FUZZ_CHECK(fast.error().message() == slow.error().message(),
               fast.error().message() + " vs " + slow.error().message());
    return 0;
  }
  std::string diff = Difference(*fast, *slow);
  FUZZ_CHECK(diff.empty(), "fast and fallback differ at " + diff);

  const auto compact = json::Marshal(*fast);
  FUZZ_CHECK(compact.ok(), compact.error().message());
  const auto again = json::Parse(*compact);
  FUZZ_CHECK(again.ok(), again.error().message() + " reading back " + *compact);
  diff = Difference(*fast, *again);
  FUZZ_CHECK(diff.empty(), "written and read back differs at " + diff + ": " + *compact);
  const auto again_slow = json::internal::ParseSlow(*compact);
  FUZZ_CHECK(again_slow.ok() && Difference(*fast, *again_slow).empty(),
             "fallback reads the written text differently: " + *compact);
  const auto rewritten = json::Marshal(*again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *compact, "writing again changes the text");

  const auto indented = json::MarshalIndent(*fast);
  FUZZ_CHECK(indented.ok(), indented.error().message());
  const auto from_indented = json::Parse(*indented);
  FUZZ_CHECK(from_indented.ok() && Difference(*fast, *from_indented).empty(),
             "indented text reads back differently: " + *indented);
  return 0;
}

}  // namespace ovrin::fuzz
