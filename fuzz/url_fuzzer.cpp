// Request URLs: a stage name from an agent as one path segment, query values of every kind, and a
// base URL from the configuration, built the way the version-diff request builds them.
//
// Input: the base URL, the stage, a project id, then query entries (name, kind, value) until the
// input ends; see Input::Text for how the texts are delimited.
//
// Properties: the segment holds only unreserved bytes and upper-case %XX escapes (so never '/',
// '?', '#'), is never a dot segment, and decodes to the stage; the query decodes to exactly the
// non-null entries, in ascending order of their names, each value in its text form; and for a
// plain base URL, libcurl (what sends the request) reads back exactly the path and query that were
// meant, with no segment resolved away.
#include <curl/curl.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "check.h"
#include "input.h"
#include "plotra/client.h"
#include "plotra/coerce.h"
#include "targets.h"

namespace ovrin::fuzz {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

// Percent-decoding of what the encoders write; nullopt for anything they never write.
std::optional<std::string> Decode(std::string_view s, bool form) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (form && c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]);
      const int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
      // An escape for a byte that could stand as it is would be a second spelling.
      if (IsUnreserved(decoded) && !(decoded == '.' && !form)) return std::nullopt;
      if (form && decoded == ' ') return std::nullopt;
      out += static_cast<char>(decoded);
      i += 2;
    } else if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void CheckSegment(const std::string& stage, const std::string& seg) {
  const auto decoded = Decode(seg, /*form=*/false);
  FUZZ_CHECK(decoded.has_value(), "segment holds a byte that is neither unreserved nor escaped: " + seg);
  FUZZ_CHECK(*decoded == stage, "segment " + seg + " does not decode to the stage");
  FUZZ_CHECK(seg.find_first_not_of('.') != std::string::npos || seg.empty(),
             "dot segment " + seg);
  // Dots are escaped only where the whole segment is dots; elsewhere they stand as they are.
  const bool only_dots = !stage.empty() && stage.find_first_not_of('.') == std::string::npos;
  if (!only_dots) {
    size_t escapes = 0;
    for (const char c : stage) escapes += IsUnreserved(static_cast<unsigned char>(c)) ? 0 : 1;
    FUZZ_CHECK(seg.size() == stage.size() + 2 * escapes, "segment escapes more than it must: " + seg);
  }
}

std::string QueryText(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return plotra::genericText(v);
}

void CheckQuery(std::string_view query, const json::Object& entries) {
  std::map<std::string, std::string> want;
  for (const auto& [name, value] : entries) {
    if (!value.is_null()) want[name] = QueryText(value);
  }
  std::map<std::string, std::string> got;
  std::string previous;
  bool first = true;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, std::string(pair));
    const auto name = Decode(pair.substr(0, eq), /*form=*/true);
    const auto value = Decode(pair.substr(eq + 1), /*form=*/true);
    FUZZ_CHECK(name && value, "badly encoded pair " + std::string(pair));
    FUZZ_CHECK(first || previous < *name, "names out of order at " + *name);
    first = false;
    previous = *name;
    got[*name] = *value;
  }
  FUZZ_CHECK(got == want, "the query does not decode to the entries");
}

// What libcurl makes of a URL: its path and query as it will send them.
struct CurlParts {
  std::string path, query;
};

std::optional<CurlParts> CurlRead(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<CurlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      out.emplace();
      out->path = path;
      if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) out->query = query;
    }
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(u);
  return out;
}

// http or https, a host of lower-case letters and digits in dot-separated labels, an optional
// port, and a path of segments made of letters, digits, '_', '~' and '-': no query, no fragment,
// nothing a URL parser would rewrite. Only for such a base is libcurl's reading predictable.
bool IsPlainBase(std::string_view b) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  size_t i;
  if (b.rfind("http://", 0) == 0) {
    i = 7;
  } else if (b.rfind("https://", 0) == 0) {
    i = 8;
  } else {
    return false;
  }
  bool label_start = true;
  for (; i < b.size() && b[i] != ':' && b[i] != '/'; ++i) {
    if (b[i] == '.') {
      if (label_start) return false;
      label_start = true;
    } else if (alnum(b[i])) {
      label_start = false;
    } else {
      return false;
    }
  }
  if (label_start) return false;
  if (i < b.size() && b[i] == ':') {
    const size_t start = ++i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
    if (i == start || i - start > 5) return false;
  }
  while (i < b.size()) {
    if (b[i] != '/') return false;
    const size_t start = ++i;
    while (i < b.size() && (alnum(b[i]) || (b[i] >= 'A' && b[i] <= 'Z') || b[i] == '_' ||
                            b[i] == '~' || b[i] == '-')) {
      ++i;
    }
    if (i == start) return false;
  }
  return true;
}

int64_t Int64(Input& in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in.Byte();
  return static_cast<int64_t>(v);
}

}  // namespace

int Url(const uint8_t* data, size_t size) {
  Input in(data, size);
  plotra::pluginConfig config;
  config.BaseURL = in.Text();
  config.Token = "token";
  const std::string stage = in.Text();
  const int64_t project = static_cast<int8_t>(in.Byte());
  json::Object query;
  while (!in.empty()) {
    std::string name = in.Text();
    json::Value value;
    switch (in.Byte() % 5) {
      case 0: value = nullptr; break;
      case 1: value = (in.Byte() & 1) != 0; break;
      case 2: value = Int64(in); break;
      case 3: {
        const int64_t bits = Int64(in);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        value = std::isfinite(d) ? d : 0.5;  // a peer's JSON has no other numbers
        break;
      }
      default: value = in.Text(); break;
    }
    query[std::move(name)] = std::move(value);
  }

  const std::string seg = plotra::pathSegment(stage);
  CheckSegment(stage, seg);

  auto client = plotra::NewAgentClient(config);
  FUZZ_CHECK(client.ok(), client.error().message());
  const std::string path = "/v1/agent/projects/" + std::to_string(project) + "/versions/" + seg +
                           "/diff";
  const auto url = client->buildURL(path, &query);
  const std::string joined = client->baseURL() + path;
  if (!url.ok()) {
    FUZZ_CHECK(!query.empty() && url.error().message().rfind("parse \"" + joined + "\": ", 0) == 0,
               url.error().message());
    return 0;
  }
  if (query.empty()) {
    FUZZ_CHECK(*url == joined, *url);
    return 0;
  }
  if (!IsPlainBase(client->baseURL())) return 0;

  const size_t question = url->find('?');
  FUZZ_CHECK(url->compare(0, question, joined) == 0, "the path changed: " + *url);
  const std::string_view our_query =
      question == std::string::npos ? std::string_view() : std::string_view(*url).substr(question + 1);
  CheckQuery(our_query, query);

  const auto curl = CurlRead(*url);
  FUZZ_CHECK(curl.has_value(), "libcurl refuses " + *url);
  const size_t scheme_end = joined.find("://") + 3;
  const size_t path_start = joined.find('/', scheme_end);
  FUZZ_CHECK(curl->path == joined.substr(path_start), "libcurl reads the path as " + curl->path);
  FUZZ_CHECK(curl->query == our_query, "libcurl reads the query as " + curl->query);
  return 0;
}

}  // namespace ovrin::fuzz
