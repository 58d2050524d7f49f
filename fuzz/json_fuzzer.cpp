// The JSON reader, differentially: Parse (simdjson where it accepts, the fallback parser where it
// does not) against the fallback parser alone, and both against the writer.
//
// Properties: both paths give the same verdict; what both accept reads to the same value, number
// bits included (-0 stays -0); writing a value and reading the text back gives the same value,
// compact and indented, and writing it again gives the same bytes. Besides: every number is
// written in its shortest form (std::to_chars as the reference) in the notation each writer
// promises, and where nlohmann's parser also reads the text, it reads the same tree.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "common/json.h"
#include "same_value.h"
#include "targets.h"

namespace ovrin::fuzz {
namespace {

// A number text as (significant digits without leading or trailing zeros, decimal exponent of
// the first of them); "" digits for zero. Accepts the plain and exponent forms the writers use.
std::pair<std::string, long> Canonical(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  long exponent = 0;
  if (const size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    exponent = std::stol(std::string(t.substr(e + 1)));
    t = t.substr(0, e);
  }
  const size_t point = std::min(t.find('.'), t.size());
  std::string digits;
  for (const char c : t) {
    if (c != '.') digits.push_back(c);
  }
  const size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return {"", 0};
  const size_t last = digits.find_last_not_of('0');
  return {digits.substr(lead, last + 1 - lead),
          exponent + static_cast<long>(point) - static_cast<long>(lead) - 1};
}

// The two number writers against std::to_chars, whose shortest form is the reference: the same
// digits and exponent, reading back to the same bits, in the notation each writer promises.
void CheckNumberTexts(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  FUZZ_CHECK(ec == std::errc(), "to_chars");
  const auto want = Canonical(std::string_view(buf, static_cast<size_t>(end - buf)));
  const double magnitude = std::fabs(v);

  const std::string number = json::FormatNumber(v);
  const std::string general = json::FormatGeneral(v);
  for (const std::string* text : {&number, &general}) {
    FUZZ_CHECK(Canonical(*text) == want, *text + " is not the shortest form " +
                                             std::string(buf, static_cast<size_t>(end - buf)));
    double back = 0;
    const auto [p, e] = std::from_chars(text->data(), text->data() + text->size(), back);
    FUZZ_CHECK(e == std::errc() && p == text->data() + text->size() &&
                   std::memcmp(&back, &v, sizeof v) == 0,
               *text + " does not read back");
  }
  const bool number_exp = number.find('e') != std::string::npos;
  FUZZ_CHECK(number_exp == (v != 0 && (magnitude < 1e-6 || magnitude >= 1e21)), number);
  if (number_exp) {
    const size_t e = number.find('e');
    FUZZ_CHECK((number[e + 1] == '+' || number[e + 1] == '-') && number[e + 2] != '0', number);
  }
  const bool general_exp = general.find('e') != std::string::npos;
  FUZZ_CHECK(general_exp == (v != 0 && (want.second < -4 || want.second >= 6)), general);
  if (general_exp) {
    const size_t e = general.find('e');
    FUZZ_CHECK((general[e + 1] == '+' || general[e + 1] == '-') && general.size() - e - 2 >= 2,
               general);
  }
}

void CheckNumbers(const json::Value& root) {
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      CheckNumberTexts(v->get<double>());
    } else if (v->is_array()) {
      for (const auto& e : v->get_ref<const json::Array&>()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& [k, e] : v->get_ref<const json::Object&>()) todo.push_back(&e);
    }
  }
}

// A third reader: where nlohmann's own parser accepts the text (it refuses invalid UTF-8 and lone
// surrogates, which ours replaces) and every number is finite, ours reads the same tree, numbers
// compared as doubles. nlohmann reads "-0" as the integer 0, so an integer zero matches either
// sign.
void CheckAgainstNlohmann(std::string_view text, const json::Value& ours) {
  const auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (theirs.is_discarded()) return;
  std::vector<std::pair<const json::Value*, const json::Value*>> todo{{&ours, &theirs}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (b->is_number()) {
      if (b->is_number_float() && !std::isfinite(b->get<double>())) return;  // ours refuses those
      FUZZ_CHECK(a->is_number_float(), "a number became " + std::string(a->type_name()));
      const double x = a->get<double>();
      const double y = b->get<double>();
      const bool integer_zero = !b->is_number_float() && y == 0;
      FUZZ_CHECK(integer_zero ? x == 0 : std::memcmp(&x, &y, sizeof x) == 0,
                 json::FormatNumber(x) + " where nlohmann reads " + b->dump());
      continue;
    }
    FUZZ_CHECK(a->type() == b->type(), std::string(a->type_name()) + " vs " + b->type_name());
    if (a->is_array()) {
      const auto& x = a->get_ref<const json::Array&>();
      const auto& y = b->get_ref<const json::Array&>();
      FUZZ_CHECK(x.size() == y.size(), "array sizes");
      for (size_t i = 0; i < x.size(); ++i) todo.push_back({&x[i], &y[i]});
    } else if (a->is_object()) {
      const auto& x = a->get_ref<const json::Object&>();
      const auto& y = b->get_ref<const json::Object&>();
      FUZZ_CHECK(x.size() == y.size(), "object sizes");
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        FUZZ_CHECK(i->first == j->first, "member names");
        todo.push_back({&i->second, &j->second});
      }
    } else {
      FUZZ_CHECK(*a == *b, a->dump() + " vs " + b->dump());  // scalars only
    }
  }
}

}  // namespace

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

  CheckNumbers(*fast);
  CheckAgainstNlohmann(text, *fast);

  const auto indented = json::MarshalIndent(*fast);
  FUZZ_CHECK(indented.ok(), indented.error().message());
  const auto from_indented = json::Parse(*indented);
  FUZZ_CHECK(from_indented.ok() && Difference(*fast, *from_indented).empty(),
             "indented text reads back differently: " + *indented);
  return 0;
}

}  // namespace ovrin::fuzz
