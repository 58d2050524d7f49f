// AgentClient: the HTTP JSON client of the Plotra script-writing service.
//
// Every operation sends one request through `request`, which adds the token and identity headers
// and a request id, and turns the service's answer envelope {success, data, message} into either
// the `data` member (null when absent) or an error that carries an AgentSDKError detail. The data
// comes back as a json::Document: the answer as parsed, never built into a Value tree, so that a
// tool call can write a large answer straight into its reply (ToValue() when a tree is wanted).
//
// Errors: an AgentSDKError travels as Error::WithDetail(Message, detail), so a caller recognises it
// with `err.detail<AgentSDKError>()` on the error it got back (not on a wrapper). Input checks
// made before anything is sent (the token at construction, the payload checks of the manual-edit
// operations) are plain Errors.
//
// Threads: an AgentClient is immutable; it belongs to the tool call that built it, but its const
// operations may be called from any thread. Each operation blocks its caller until the exchange
// ends, at most for the configured time limit; it is deliberately not tied to the caller's
// cancellation: a tool call that is cancelled does not abort an exchange in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "plotra/answer_costs.h"
#include "plotra/config.h"
#include "plotra/http.h"

namespace ovrin::plotra {

// Why the service (or the way to it) refused a request.
class AgentSDKError : public ErrorDetail {
 public:
  AgentSDKError(std::string message, int64_t status_code, json::Value response)
      : AgentSDKError(std::move(message), status_code, json::Document(std::move(response))) {}
  AgentSDKError(std::string message, int64_t status_code, json::Document response)
      : Message(std::move(message)), StatusCode(status_code), Response(std::move(response)) {}

  // An Error whose text is `message` and whose detail is a new AgentSDKError.
  static Error New(std::string message, int64_t status_code, json::Value response);
  static Error New(std::string message, int64_t status_code, json::Document response);

  // The error text: Message (also when empty); "agent sdk error" for a missing error (nullptr).
  static std::string Text(const AgentSDKError* e);

  std::string Message;
  int64_t StatusCode;    // HTTP status; 0 when no answer was received
  // What the service answered; null when no answer was received. Kept as parsed, not as a tree.
  json::Document Response;
};

// A list of texts for a request body: texts the caller made, or the elements of a JSON list read
// as texts where they lie (null as "", text unchanged, anything else its generic text form, as
// asStringSlice reads them). A tool call's list can be millions of values long: it goes into the
// request body from the call's arguments, never through a copy of its own. A view must not outlive
// the list it reads.
class TextList {
 public:
  TextList(std::vector<std::string> texts) : own_(std::move(texts)) {}  // NOLINT: implicit
  // `list` must be a JSON list.
  static TextList Elements(const json::Value& list);

  // The JSON list of the texts.
  void Write(json::Writer& w) const;

 private:
  TextList() = default;
  std::vector<std::string> own_;
  const json::Array* elements_ = nullptr;
};

// A list of objects for a request body: objects the caller made, or the object elements of a JSON
// list where they lie (other elements skipped, as asMapSlice reads them). As TextList, a view must
// not outlive the list it reads.
class ObjectList {
 public:
  ObjectList(std::vector<json::Object> objects) : own_(std::move(objects)) {}  // NOLINT: implicit
  // `list` must be a JSON list.
  static ObjectList Elements(const json::Value& list);

  // Calls fn with each object in order; stops early when fn returns false.
  void ForEach(const std::function<bool(const json::Object&)>& fn) const;
  bool empty() const;
  // The JSON list of the objects, each written by `write` (by default as it is).
  void Write(json::Writer& w,
             const std::function<void(json::Writer&, const json::Object&)>& write = {}) const;

 private:
  ObjectList() = default;
  std::vector<json::Object> own_;
  const json::Array* elements_ = nullptr;
};

// How a call is let into its service exchanges while it is served (with a budget account bound to
// its thread; without one there is nothing to admit to). Before each request is sent, the call
// reserves what the answer is likely to cost (costs' estimate for key) from its account, waiting
// while the budget cannot take it; the answer's content, its parsed values and the reply built
// from them are then drawn from that reservation, beyond it only when they cost more than
// estimated, and it goes back with the answer's last document (once the reply is written). What
// that came to at the most is recorded under key for an answer that arrived whole: once when it
// has been read and parsed, and again, with the reply, when the admission ends. A wait for
// admission holds no connection, so a server never sees a transfer stand still because memory is
// short, unless an answer's content outgrows its estimate. A call whose earlier answer is still
// held asks again within the admission it has.
struct Admission {
  std::shared_ptr<AnswerCosts> costs;  // null: nothing is reserved; the answer is drawn as it comes
  std::string key;                     // what the costs are kept by: the tool's name
  // The call's own context (null: none): the wait for admission ends with it, as it does with the
  // exchange's time limit. An exchange that has begun does not end with it.
  ContextPtr ctx;
};

class AgentClient {
 public:
  // The client for one tool call. Fails with the plain error "Plotra token 未配置，请先调用
  // plotra_set_token。" when the token is blank. Source defaults to "agent", a non-positive
  // Timeout to 30 seconds; white space and every trailing "/" are removed from BaseURL (an empty
  // base URL is not refused here; its requests fail); a blank Operator sends no operator header.
  friend Result<AgentClient> NewAgentClient(const pluginConfig& config);
  // The same, with the call's admission to its exchanges.
  friend Result<AgentClient> NewAgentClient(const pluginConfig& config, Admission admission);

  // One exchange. method: "GET" or "POST". path: starts with "/v1/agent/", already filled in.
  // query: may be null or empty; null members are skipped. body: null for no content, else written
  // as compact JSON. Returns the answer's `data` (null when absent) or an AgentSDKError:
  //   URL, JSON or request creation failure: status 0, the failure's text;
  //   no answer: status 0, "network error: <transport text>";
  //   an answer cut off part way (time limit, connection reset, broken chunked encoding): the
  //     status that had arrived, "network error: <transport text>", Response null;
  //   an answer beyond http::kMaxBodyBytes: its status, "service answer too large: more than
  //     67108864 bytes (HTTP status <status>)", Response null;
  //   with a budget account bound to the calling thread (MemoryBudget::Scope, as serving binds
  //   one for each request): the answer is drawn from it before it is read and before it is
  //   parsed, and one whose bytes and parsed values would pass the budget's per_call is refused
  //   unparsed: its status, "service answer too large: more than <per_call> bytes once parsed
  //   (HTTP status <status>)", Response null; a wait for memory that outlasts the time limit:
  //   "network error: waiting for memory to read the answer: context deadline exceeded";
  //   with an Admission, the same text (status 0, Response null, nothing sent) when the wait for
  //   admission outlasts the time limit, and "network error: waiting for memory to read the
  //   answer: context canceled" when the call's context ends first (its own error when it ends by
  //   a deadline). The time limit bounds the wait for admission and then, afresh, the exchange;
  //   status outside 2xx: the answer's trimmed `message`, else the status text ("404 Not Found"),
  //     Response = the decoded content (see safeJSON);
  //   2xx with content that is not one JSON object (not JSON at all, a list, a value, an object
  //     followed by more): "invalid json response", Response = the raw content as text (empty
  //     content reads as an empty object);
  //   2xx object with success == false: its `message`, else "api returned success=false",
  //     Response = the object.
  // Each exchange that was sent is logged at debug level ("http.exchange": method, the URL without
  // user information or token, status (0 without an answer), milliseconds, bytes of the answer).
  Result<json::Document> request(std::string_view method, std::string_view path,
                              const json::Object* query, const json::Object* body) const;

  // baseURL + path. Without query entries the text is returned as is, unparsed. Otherwise the URL
  // is parsed (a parse failure is the error), every non-null entry replaces the parameter of its
  // name (booleans "true"/"false", integers in decimal, texts unchanged, other values in their
  // generic text form), and the parameters are written form-encoded in ascending byte order of
  // their names ("a b" -> "a+b", bytes outside A-Z a-z 0-9 - _ . ~ as %XX). No parameter left:
  // no "?".
  Result<std::string> buildURL(std::string_view path, const json::Object* query) const;

  // ---- Read operations (GET, no content). Optional integers are left out of the query. ---------
  Result<json::Document> ListProjects(int64_t page, int64_t pageSize, std::string_view search) const;
  Result<json::Document> ProjectStatus(int64_t projectID) const;
  Result<json::Document> PipelineStatus(int64_t projectID) const;
  Result<json::Document> ProjectVersions(int64_t projectID) const;
  // The stage goes into the path as one percent-encoded segment (see pathSegment).
  Result<json::Document> VersionDiff(int64_t projectID, std::string_view stage, int64_t fromVersion,
                                  int64_t toVersion) const;
  Result<json::Document> ProjectSnapshot(int64_t projectID) const;
  Result<json::Document> ListSynopsisVersions(int64_t projectID) const;
  Result<json::Document> SynopsisVersion(int64_t projectID, int64_t versionNumber) const;
  Result<json::Document> SynopsisVersionCharacterCount(int64_t projectID, int64_t versionNumber) const;
  Result<json::Document> SynopsisVersionCharacter(int64_t projectID, int64_t versionNumber,
                                               int64_t characterOrder) const;
  Result<json::Document> ListOutlineVersions(int64_t projectID) const;
  Result<json::Document> OutlineVersion(int64_t projectID, int64_t versionNumber) const;
  Result<json::Document> OutlineVersionModuleCount(int64_t projectID, int64_t versionNumber) const;
  Result<json::Document> OutlineVersionModule(int64_t projectID, int64_t versionNumber,
                                           int64_t moduleNum) const;
  Result<json::Document> ListDetailVersions(int64_t projectID) const;
  Result<json::Document> DetailVersion(int64_t projectID, int64_t versionNumber,
                                    std::optional<int64_t> page,
                                    std::optional<int64_t> pageSize) const;
  Result<json::Document> DetailVersionEpisodeCount(int64_t projectID, int64_t versionNumber) const;
  Result<json::Document> DetailVersionEpisode(int64_t projectID, int64_t versionNumber,
                                           int64_t episodeNumber) const;
  Result<json::Document> ListScriptVersions(int64_t projectID) const;
  Result<json::Document> ScriptVersion(int64_t projectID, int64_t versionNumber,
                                    std::optional<int64_t> page,
                                    std::optional<int64_t> pageSize) const;
  Result<json::Document> ScriptVersionEpisodeCount(int64_t projectID, int64_t versionNumber) const;
  Result<json::Document> ScriptVersionEpisode(int64_t projectID, int64_t versionNumber,
                                           int64_t episodeNumber) const;
  Result<json::Document> SystemOverview() const;
  Result<json::Document> CurrentQuotas() const;
  Result<json::Document> ActiveGenerationTasks() const;
  Result<json::Document> GenerationLogs(const json::Object& query) const;
  Result<json::Document> ActionLogs(const json::Object& query) const;

  // ---- Write operations (POST with a JSON object). ----------------------------------------------
  // Lists of text: nullopt is written as [] or null as each operation documents; object
  // arguments may be null (absent).
  // scenes, avoidElements: nullopt -> [].
  Result<json::Document> CreateProject(std::string_view projectName, std::string_view userInspiration,
                                    int64_t episodeCount, std::string_view hotspot,
                                    const std::optional<TextList>& scenes,
                                    const std::optional<TextList>& avoidElements) const;
  // selectedTags: nullopt -> null.
  Result<json::Document> SelectProjectTags(
      int64_t projectID, const std::optional<ObjectList>& selectedTags) const;
  // stage and detail_version_number only when given.
  Result<json::Document> PipelineRun(int64_t projectID, const std::optional<std::string>& stage,
                                  std::optional<int64_t> detailVersionNumber) const;
  // The stage goes into the path as one percent-encoded segment (see pathSegment).
  Result<json::Document> RollbackVersion(int64_t projectID, std::string_view stage,
                                      int64_t versionNumber) const;
  // nullopt lists -> [].
  Result<json::Document> GenerateSynopsis(
      int64_t projectID, const std::optional<TextList>& eventCardSequence,
      const std::optional<TextList>& avoidElements) const;
  // Body {}; the version goes into the query as base_synopsis_version_number when given.
  Result<json::Document> GenerateOutline(int64_t projectID,
                                      std::optional<int64_t> baseSynopsisVersionNumber) const;
  // Both keys always, null when absent.
  Result<json::Document> GenerateDetail(int64_t projectID,
                                     std::optional<int64_t> baseOutlineVersionNumber,
                                     std::optional<int64_t> eventCardVersionNumber) const;
  // episode_duration_minutes always, null when absent.
  Result<json::Document> GenerateScript(int64_t projectID, int64_t detailVersionNumber,
                                     std::optional<double> episodeDurationMinutes) const;
  // Fails before sending with "character_profiles must contain at least one character" (none) or
  // "character_profiles must include at least one non-empty name" (all names blank). Every profile
  // is sent normalised (normalizeCharacterProfile), in order; scenes nullopt -> [].
  Result<json::Document> ManualSynopsis(
      int64_t projectID, int64_t baseVersionNumber, std::string_view storyOutline,
      const std::optional<ObjectList>& characterProfiles,
      const std::optional<TextList>& scenes) const;
  // storyOutlineModules: nullopt -> null.
  Result<json::Document> ManualOutline(
      int64_t projectID, int64_t baseVersionNumber,
      const std::optional<ObjectList>& storyOutlineModules) const;
  // Sends only the module patch keys (episode_count, key_conflict, content, assigned_events,
  // ending_hook) that `fields` holds with a non-null value; possibly {}.
  Result<json::Document> ManualOutlineModule(int64_t projectID, int64_t baseVersionNumber,
                                          int64_t moduleNum, const json::Object* fields) const;
  // Fails before sending: "modules must contain at least one patch item",
  // "modules[i] missing required field: module_num", "modules[i].module_num must be positive",
  // "duplicate module_num in modules: n". module_num is sent as an integer.
  Result<json::Document> ManualOutlineModules(
      int64_t projectID, int64_t baseVersionNumber,
      const std::optional<ObjectList>& modules) const;
  // episode: null -> JSON null.
  Result<json::Document> ManualDetail(int64_t projectID, int64_t baseVersionNumber,
                                   const json::Object* episode) const;
  // Fails before sending with "episode.episode_number must match episode_number path param" when
  // the body's episode_number converts to a different integer; sends it as episodeNumber.
  Result<json::Document> ManualDetailEpisode(int64_t projectID, int64_t baseVersionNumber,
                                          int64_t episodeNumber, const json::Object* episode) const;
  Result<json::Document> ManualScript(int64_t projectID, int64_t baseVersionNumber,
                                   const json::Object* episode) const;
  Result<json::Document> ManualScriptEpisode(int64_t projectID, int64_t baseVersionNumber,
                                          int64_t episodeNumber, const json::Object* episode) const;
  Result<json::Document> StopScriptGeneration(int64_t versionID) const;
  // create_new_version always; start_episode always, null when absent.
  Result<json::Document> ResumeScriptGeneration(int64_t versionID, bool createNewVersion,
                                             std::optional<int64_t> startEpisode) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& source() const { return source_; }
  const std::string& operatorName() const { return operator_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

 private:
  AgentClient(std::string baseURL, std::string token, std::string source, std::string op,
              std::chrono::milliseconds timeout);

  // A path template filled in: each "%d" by the next of `numbers` in decimal, "%s" by `segment`.
  static std::string fillPath(std::string_view templ, std::initializer_list<int64_t> numbers,
                              std::string_view segment = {});

  // The detail and script stages answer on paths of one shape around their name ("detail",
  // "scripts" to read, "detail", "script" to write): one call each serves both.
  Result<json::Document> stageVersion(std::string_view stage, int64_t projectID,
                                      int64_t versionNumber, std::optional<int64_t> page,
                                      std::optional<int64_t> pageSize) const;
  Result<json::Document> stageVersionEpisodeCount(std::string_view stage, int64_t projectID,
                                                  int64_t versionNumber) const;
  Result<json::Document> stageVersionEpisode(std::string_view stage, int64_t projectID,
                                             int64_t versionNumber, int64_t episodeNumber) const;
  Result<json::Document> manualStage(std::string_view stage, int64_t projectID,
                                     int64_t baseVersionNumber,
                                     const json::Object* episode) const;
  Result<json::Document> manualStageEpisode(std::string_view stage, int64_t projectID,
                                            int64_t baseVersionNumber, int64_t episodeNumber,
                                            const json::Object* episode) const;

  Result<json::Document> get(std::string_view path, const json::Object* query = nullptr) const;
  Result<json::Document> post(std::string_view path, const json::Object& body,
                           const json::Object* query = nullptr) const;
  // The same with a body that writes itself: for a body around arguments of any size, written
  // from where they lie instead of from a copy gathered into an object.
  Result<json::Document> post(std::string_view path, const json::Encoder& body) const;
  // request() with the body as an encoder (null for no content).
  Result<json::Document> exchange(std::string_view method, std::string_view path,
                                  const json::Object* query, const json::Encoder* body) const;

  std::string baseURL_;
  std::string token_;
  std::string source_;
  std::string operator_;
  http::Client http_;  // carries the time limit; the connection pool behind it is process-wide
  Admission admission_;
};

Result<AgentClient> NewAgentClient(const pluginConfig& config);
Result<AgentClient> NewAgentClient(const pluginConfig& config, Admission admission);

// Raw answer bytes as JSON: "" -> {}, valid JSON -> its value (numbers as doubles), anything else
// -> {"raw": <the bytes as text>}. Never fails. safeDocument gives the same value as a document;
// it parses `content` where it lies when its capacity leaves json::kDocumentPadding bytes spare.
json::Value safeJSON(std::string_view content);
json::Document safeDocument(const std::string& content);

// The trimmed `message` text of an answer object; "" when it is not an object or has no text
// message.
std::string extractMessage(const json::Value& answer);
std::string extractMessage(const json::Document& answer);

// n lower-case hex digits of the wall clock in nanoseconds since the Unix epoch, least significant
// 4-bit group first (a clock whose low 32 bits are 0x1A2B3C4D gives "d4c3b2a1" for n = 8). Not
// random: two calls within one nanosecond give the same digits.
std::string randomHex(int n);
// The same digits of a given clock reading (for tests).
std::string randomHex(int n, int64_t unix_nanos);

// `text` as one URL path segment: every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case), and
// a segment of only dots ("." "..") fully encoded ("%2E%2E") so that no URL normaliser treats it
// as a dot segment. Plain stage names come out unchanged.
std::string pathSegment(std::string_view text);

// The 13-key character profile: name, age, gender, identity, persona, education, personality,
// strengths, weaknesses, experiences, goal, relationship, behavior_triggers. Each holds the
// profile's value (null stays null), else the value of an alias (behaviorTriggers,
// behaviorTrigger -> behavior_triggers; relationshipText, relationship_text, relation ->
// relationship) when the key itself is absent, else "". Other keys are dropped. `profile` may be
// null; it is not changed.
json::Object normalizeCharacterProfile(const json::Object* profile);

}  // namespace ovrin::plotra
