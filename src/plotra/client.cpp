// AgentClient construction, the request core and the URL helpers.
#include "plotra/client.h"

#include <map>

#include "common/logger.h"
#include "common/strings.h"
#include "plotra/coerce.h"

namespace ovrin::plotra {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigitsUpper[c >> 4];
  out += kHexDigitsUpper[c & 0xF];
}

// Form encoding of one name or value.
void appendFormEncoded(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding ("+" is a blank); nullopt for a broken %-escape.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Query parameters by name, in ascending byte order, each with its values in order.
using Params = std::map<std::string, std::vector<std::string>>;

// The parameters already in a URL's query. Pairs that cannot be decoded, and pairs holding ";"
// (which some servers treat as a separator and others do not), are dropped rather than passed on
// in a form the service might read differently.
void parseQuery(std::string_view raw, Params& params) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    params[std::move(*name)].push_back(std::move(*value));
  }
}

std::string queryText(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();  // int64 and uint64 in decimal
  return genericText(v);                        // texts unchanged
}

// The URL as a debug record shows it: without user information ("user:password@") and with the
// token masked, should a base URL carry either.
std::string urlForLog(std::string_view url, std::string_view token) {
  std::string out(url);
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t host = scheme + 3;
    const size_t end = out.find_first_of("/?#", host);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  }
  if (!token.empty()) {
    const std::string masked = MaskSecret(token);
    for (size_t pos = out.find(token); pos != std::string::npos;
         pos = out.find(token, pos + masked.size())) {
      out.replace(pos, token.size(), masked);
    }
  }
  return out;
}

// One debug record per exchange (off unless the process runs at debug level): what a person
// tracing a call needs to see where the time went and what came back. Never a header value.
void logExchange(std::string_view method, std::string_view url, std::string_view token,
                 int64_t status, std::chrono::steady_clock::duration took, size_t bytes,
                 const Error* err) {
  static const Logger log = Logger::Default().With({{"component", "plotra.http"}});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (err != nullptr) {
    log.Debug("http.exchange", {{"method", method},
                                {"url", urlForLog(url, token)},
                                {"status", status},
                                {"ms", static_cast<int64_t>(ms)},
                                {"err", *err}});
    return;
  }
  log.Debug("http.exchange", {{"method", method},
                              {"url", urlForLog(url, token)},
                              {"status", status},
                              {"ms", static_cast<int64_t>(ms)},
                              {"bytes", static_cast<uint64_t>(bytes)}});
}

}  // namespace

// ---- AgentSDKError -------------------------------------------------------------------------------

Error AgentSDKError::New(std::string message, int64_t status_code, json::Value response) {
  return New(std::move(message), status_code, json::Document(std::move(response)));
}

Error AgentSDKError::New(std::string message, int64_t status_code, json::Document response) {
  auto detail = std::make_shared<const AgentSDKError>(message, status_code, std::move(response));
  return Error::WithDetail(std::move(message), std::move(detail));
}

std::string AgentSDKError::Text(const AgentSDKError* e) {
  return e == nullptr ? std::string("agent sdk error") : e->Message;
}

// ---- Construction --------------------------------------------------------------------------------

AgentClient::AgentClient(std::string baseURL, std::string token, std::string source,
                         std::string op, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      source_(std::move(source)),
      operator_(std::move(op)),
      http_(timeout) {}

Result<AgentClient> NewAgentClient(const pluginConfig& config) {
  return NewAgentClient(config, Admission{});
}

Result<AgentClient> NewAgentClient(const pluginConfig& config, Admission admission) {
  std::string token(TrimSpace(config.Token));
  if (token.empty()) return Error("Plotra token 未配置，请先调用 plotra_set_token。");

  // Seconds beyond this would overflow libcurl's millisecond limit; nobody waits 24 days anyway.
  constexpr int64_t kMaxSeconds = 2'000'000;
  int64_t seconds = config.Timeout > 0 ? config.Timeout : kDefaultTimeoutSeconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;

  std::string source(TrimSpace(config.Source));
  if (source.empty()) source = kDefaultSource;

  std::string base(TrimSpace(config.BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();

  AgentClient client(std::move(base), std::move(token), std::move(source),
                     std::string(TrimSpace(config.Operator)), std::chrono::seconds(seconds));
  client.admission_ = std::move(admission);
  return client;
}

// ---- URLs ----------------------------------------------------------------------------------------

Result<std::string> AgentClient::buildURL(std::string_view path, const json::Object* query) const {
  std::string joined = baseURL_;
  joined += path;
  if (query == nullptr || query->empty()) return joined;

  RETURN_IF_ERROR(http::CheckURL(joined));

  // Split into what precedes the query, the query and the fragment; only the query is rebuilt,
  // the rest is written back as it came.
  const size_t hash = joined.find('#');
  const std::string_view fragment =
      hash == std::string::npos ? std::string_view() : std::string_view(joined).substr(hash);
  const std::string_view before_fragment = std::string_view(joined).substr(0, hash);
  const size_t question = before_fragment.find('?');
  const std::string_view prefix = before_fragment.substr(0, question);

  Params params;
  if (question != std::string_view::npos) parseQuery(before_fragment.substr(question + 1), params);
  for (const auto& [name, value] : *query) {
    if (value.is_null()) continue;
    params[name] = {queryText(value)};
  }

  std::string url(prefix);
  bool first = true;
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      url += first ? '?' : '&';
      first = false;
      appendFormEncoded(url, name);
      url += '=';
      appendFormEncoded(url, value);
    }
  }
  url += fragment;
  return url;
}

std::string pathSegment(std::string_view text) {
  const bool only_dots =
      !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) && !only_dots) {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string AgentClient::fillPath(std::string_view templ, std::initializer_list<int64_t> numbers,
                                  std::string_view segment) {
  std::string out;
  out.reserve(templ.size() + 16);
  auto next = numbers.begin();
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 'd' && next != numbers.end()) {
      out += std::to_string(*next++);
      ++i;
    } else if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 's') {
      out += segment;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

// ---- Answers -------------------------------------------------------------------------------------

json::Value safeJSON(std::string_view content) {
  if (content.empty()) return json::Value(json::Object{});
  if (auto parsed = json::Parse(content); parsed.ok()) return std::move(*parsed);
  return json::Value(json::Object{{"raw", std::string(content)}});
}

namespace {

// The answer's content as a document: "" is an empty object; anything that is not one JSON text
// is the reader's error.
Result<json::Document> parseAnswer(const std::string& content) {
  if (content.empty()) return json::Document(json::Value(json::Object{}));
  auto parse = [&content](std::string_view padded) {
    return json::Document::ParsePadded(padded.substr(0, content.size()));
  };
  if (content.capacity() >= content.size() + json::kDocumentPadding) return parse(content);
  // Only answers that did not come from the transport (tests) lack the room: copied once.
  std::string padded;
  padded.reserve(content.size() + json::kDocumentPadding);
  padded = content;
  padded.append(json::kDocumentPadding, '\0');
  return parse(padded);
}

}  // namespace

json::Document safeDocument(const std::string& content) {
  auto parsed = parseAnswer(content);
  if (parsed.ok()) return std::move(*parsed);
  return json::Document(json::Value(json::Object{{"raw", content}}));
}

std::string extractMessage(const json::Document& answer) {
  const std::optional<json::Document> message = answer.member("message");
  if (!message || !message->is_string()) return {};
  return std::string(TrimSpace(message->string_value()));
}

std::string extractMessage(const json::Value& answer) {
  const json::Value* message = json::FindExact(answer, "message");
  if (message == nullptr || !message->is_string()) return {};
  return std::string(TrimSpace(message->get_ref<const std::string&>()));
}

std::string randomHex(int n, int64_t unix_nanos) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int shift = 4 * i;
    // Past the 64 bits of the clock the shifted value is all sign bits.
    const int64_t shifted = shift < 64 ? (unix_nanos >> shift) : (unix_nanos < 0 ? -1 : 0);
    out += kHexDigits[shifted & 0xF];
  }
  return out;
}

std::string randomHex(int n) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return randomHex(n, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// ---- One exchange --------------------------------------------------------------------------------

namespace {

// A body object as it is, members in its (ascending) order.
class ObjectBody final : public json::Encoder {
 public:
  explicit ObjectBody(const json::Object& members) : members_(members) {}
  void Encode(json::Writer& w) const override {
    w.BeginObject();
    for (const auto& [name, value] : members_) {
      w.Key(name);
      w.Value(value);
    }
    w.EndObject();
  }

 private:
  const json::Object& members_;
};

// A call's admission to one exchange: what it reserved for the answer and the reply made of it,
// and where what they cost is recorded once it is known.
class Admitted {
 public:
  Admitted() = default;
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  // Ends the admission: records what the call cost (when its answer arrived whole; a transfer cut
  // short says nothing of what a whole one costs) and gives the reservation back, in this order,
  // so that the calls waiting for admission try again with the new estimate.
  ~Admitted() {
    if (costs_ != nullptr && arrived_) costs_->Record(key_, reservation_.peak());
    reservation_.Release();
  }

  // Waits until the budget can take what a call of the admission's key is likely to cost, at
  // most until `wait` ends; reserves it for `account`.
  Result<void> Admit(const std::shared_ptr<MemoryBudget::Account>& account,
                     const Admission& admission, const ContextPtr& wait) {
    AnswerCosts& costs = *admission.costs;
    const std::string& key = admission.key;
    ASSIGN_OR_RETURN(reservation_,
                     MemoryBudget::Account::Reserve(account, wait,
                                                    [&costs, &key] { return costs.Estimate(key); }));
    costs_ = admission.costs;
    key_ = key;
    return Ok();
  }

  // The answer arrived whole and is about to be shaped: what reading and parsing it took counts
  // now, and what the call cost in all (its reply included) once the admission ends. The first
  // lowers a tool's cautious first estimate as soon as its first answers are in, also while their
  // replies wait for a host that does not read.
  void Arrived() {
    arrived_ = true;
    if (costs_ != nullptr) costs_->Record(key_, reservation_.peak());
  }

 private:
  MemoryBudget::Reservation reservation_;
  // Kept here: the admission may outlive the client (it ends with the answer's documents).
  std::shared_ptr<AnswerCosts> costs_;  // null: not admitted
  std::string key_;
  bool arrived_ = false;
};

// What an answer's documents keep until the last of them goes, once its reply has been written:
// the answer's charge, and the call's admission, within which the reply is built.
struct AnswerMemory {
  MemoryBudget::Charge charge;
  std::unique_ptr<Admitted> admitted;
};

}  // namespace

Result<json::Document> AgentClient::request(std::string_view method, std::string_view path,
                                         const json::Object* query,
                                         const json::Object* body) const {
  if (body == nullptr) return exchange(method, path, query, nullptr);
  const ObjectBody encoder(*body);
  return exchange(method, path, query, &encoder);
}

Result<json::Document> AgentClient::exchange(std::string_view method, std::string_view path,
                                          const json::Object* query,
                                          const json::Encoder* body) const {
  auto url = buildURL(path, query);
  if (!url.ok()) return AgentSDKError::New(url.error().message(), 0, nullptr);

  std::string content;
  if (body != nullptr) {
    json::Writer writer(&content);
    body->Encode(writer);
    if (auto status = writer.status(); !status.ok()) {
      return AgentSDKError::New(status.error().message(), 0, nullptr);
    }
  }

  // The URL is parsed here also when buildURL did not need to, so that an unusable base URL is
  // reported as such and not as a network failure.
  if (auto usable = http::CheckURL(*url); !usable.ok()) {
    return AgentSDKError::New(usable.error().message(), 0, nullptr);
  }

  http::Request req;
  req.method = method;
  req.url = *url;
  req.body = body != nullptr ? &content : nullptr;
  req.headers.reserve(5);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Agent-Token", token_);
  req.headers.emplace_back("X-Agent-Source", source_);
  req.headers.emplace_back("X-Request-ID", "req-" + randomHex(8));
  if (!operator_.empty()) req.headers.emplace_back("X-Agent-Operator", operator_);
  // The token is the caller's credential: it goes to the service's own origin and nowhere else a
  // redirect might point.
  req.origin_bound_headers.emplace_back("X-Agent-Token");

  // The answer is charged to the call this thread serves (nothing is charged outside serving).
  // The call waits for its admission before anything is sent, holding no connection; the wait
  // ends with the call or with the time limit, and the exchange then has its time limit afresh.
  // A call whose earlier answer is still held keeps that admission: its memory moves within it.
  const std::shared_ptr<MemoryBudget::Account> account = MemoryBudget::Current();
  std::unique_ptr<Admitted> admitted;
  if (account && admission_.costs && !account->Reserving()) {
    const ContextPtr call = admission_.ctx ? admission_.ctx : Context::Background();
    admitted = std::make_unique<Admitted>();
    auto admit = admitted->Admit(account, admission_,
                                 Context::WithTimeout(call, http_.timeout()).first);
    if (!admit) {
      return AgentSDKError::New(
          "network error: waiting for memory to read the answer: " + admit.error().message(), 0,
          nullptr);
    }
  }
  // Waiting for memory to read the answer counts against the exchange's time limit.
  if (account) {
    req.memory = account;
    req.memory_wait = Context::WithTimeout(Context::Background(), http_.timeout()).first;
  }

  const auto started = std::chrono::steady_clock::now();
  auto answer = http_.Do(req);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!answer.ok()) {
    logExchange(method, *url, token_, 0, took, 0, &answer.error());
    return AgentSDKError::New("network error: " + answer.error().message(), 0, nullptr);
  }
  const http::Response& res = *answer;
  logExchange(method, *url, token_, res.status, took, res.body.size(), nullptr);
  // An answer that did not arrive whole is no answer: decoding its first part could turn a
  // refusal cut short into a success.
  if (res.content == http::Response::Content::kCut) {
    return AgentSDKError::New("network error: " + res.read_error, res.status, nullptr);
  }
  if (res.content == http::Response::Content::kTooLarge) {
    return AgentSDKError::New("service answer too large: more than " +
                                  std::to_string(http::kMaxBodyBytes) + " bytes (HTTP status " +
                                  std::to_string(res.status) + ")",
                              res.status, nullptr);
  }
  if (res.content == http::Response::Content::kNoMemory) {
    return AgentSDKError::New("network error: " + res.read_error, res.status, nullptr);
  }

  std::string raw = std::move(answer->body);
  MemoryBudget::Charge charge = std::move(answer->memory);
  if (account) {
    // What parsing will hold is counted before anything is parsed: a megabyte of small values
    // parses into many megabytes, and an answer that one call cannot afford is refused unread.
    const size_t cost = json::DocumentCost(json::ShapeOf(raw));
    const size_t most = account->limits().per_call;
    if (raw.size() + cost > most) {
      if (admitted) admitted->Arrived();  // its content was read: that much it costs again
      return AgentSDKError::New("service answer too large: more than " + std::to_string(most) +
                                    " bytes once parsed (HTTP status " +
                                    std::to_string(res.status) + ")",
                                res.status, nullptr);
    }
    Result<void> drawn = Ok();
    if (charge.account()) {
      drawn = charge.Grow(req.memory_wait, cost);
    } else if (auto first = MemoryBudget::Account::Draw(account, req.memory_wait, cost)) {
      charge = std::move(*first);
    } else {
      drawn = first.error();
    }
    if (!drawn) {
      return AgentSDKError::New(
          "network error: waiting for memory to read the answer: " + drawn.error().message(),
          res.status, nullptr);
    }
  }
  if (admitted) admitted->Arrived();
  // Given back when the last document made from the answer goes (its reply has been written).
  auto hold = [&charge, &admitted](json::Document d) {
    if (charge.account() || admitted) {
      d.Hold(std::make_shared<AnswerMemory>(AnswerMemory{std::move(charge), std::move(admitted)}));
    }
    return d;
  };

  // The answer is parsed where it lies, then its bytes go: from here on it is held once.
  Result<json::Document> parsed = parseAnswer(raw);
  if (res.status < 200 || res.status > 299) {
    json::Document decoded = parsed.ok()
                                 ? std::move(*parsed)
                                 : json::Document(json::Value(json::Object{{"raw", raw}}));
    std::string message = extractMessage(decoded);
    if (message.empty()) message = res.status_text;
    return AgentSDKError::New(std::move(message), res.status, hold(std::move(decoded)));
  }
  // A 2xx answer that is not a JSON object (a web server's front page where the service should
  // be, a list, trailing bytes after the object) is no success.
  if (!parsed.ok() || !parsed->is_object()) {
    return AgentSDKError::New("invalid json response", res.status,
                              hold(json::Document(json::Value(std::move(raw)))));
  }
  const size_t text_bytes = raw.capacity();
  raw = std::string();
  charge.Shrink(text_bytes);
  const json::Document decoded = hold(std::move(*parsed));
  if (const std::optional<json::Document> success = decoded.member("success");
      success && success->is_boolean() && !success->bool_value()) {
    std::string message = extractMessage(decoded);
    if (message.empty()) message = "api returned success=false";
    return AgentSDKError::New(std::move(message), res.status, std::move(decoded));
  }
  std::optional<json::Document> data = decoded.member("data");
  if (!data) return json::Document();
  return std::move(*data);
}

Result<json::Document> AgentClient::get(std::string_view path,
                                        const json::Object* query) const {
  return request("GET", path, query, nullptr);
}

Result<json::Document> AgentClient::post(std::string_view path, const json::Object& body,
                                         const json::Object* query) const {
  return request("POST", path, query, &body);
}

Result<json::Document> AgentClient::post(std::string_view path, const json::Encoder& body) const {
  return exchange("POST", path, nullptr, &body);
}

}  // namespace ovrin::plotra
