// The read operations: GET requests whose parameters travel in the path and the query.
#include "plotra/client.h"

namespace ovrin::plotra {

// Sends page and page_size on every call with whatever values are given, zero or negative
// included. search joins the query only when non-empty, so "" and an omitted search produce the
// same request. The query lives on this frame and is passed by address, so it stays alive until
// get returns.
Result<json::Document> AgentClient::ListProjects(int64_t page, int64_t pageSize,
                                                 std::string_view search) const {
  json::Object query{{"page", page}, {"page_size", pageSize}};
  if (!search.empty()) query["search"] = std::string(search);
  return get("/v1/agent/projects", &query);
}

Result<json::Document> AgentClient::ProjectStatus(int64_t projectID) const {
  // In these calls the braced integers fill the %d places from left to right, so projectID 42
  // yields the path /v1/agent/projects/42/status.
  return get(fillPath("/v1/agent/projects/%d/status", {projectID}));
}

Result<json::Document> AgentClient::PipelineStatus(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/pipeline/status", {projectID}));
}

Result<json::Document> AgentClient::ProjectVersions(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/versions", {projectID}));
}

Result<json::Document> AgentClient::VersionDiff(int64_t projectID, std::string_view stage,
                                                int64_t fromVersion, int64_t toVersion) const {
  // The stage comes from the agent: escaped as one segment, "a/b", ".." or "x?y" cannot steer the
  // request (and the user's token) to another endpoint.
  const json::Object query{{"from", fromVersion}, {"to", toVersion}};
  // Both from and to are always sent. Nothing here orders them or checks that either version
  // exists.
  return get(fillPath("/v1/agent/projects/%d/versions/%s/diff", {projectID}, pathSegment(stage)),
             &query);
}

Result<json::Document> AgentClient::ProjectSnapshot(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/snapshot", {projectID}));
}

Result<json::Document> AgentClient::ListSynopsisVersions(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/synopsis/versions", {projectID}));
}

Result<json::Document> AgentClient::SynopsisVersion(int64_t projectID,
                                                    int64_t versionNumber) const {
  // The order in the braced list is the order in the path: projectID first, then versionNumber.
  // Swapping them asks for another project's version without any error here.
  return get(fillPath("/v1/agent/projects/%d/synopsis/versions/%d", {projectID, versionNumber}));
}

Result<json::Document> AgentClient::SynopsisVersionCharacterCount(int64_t projectID,
                                                                  int64_t versionNumber) const {
  return get(fillPath("/v1/agent/projects/%d/synopsis/versions/%d/characters/count",
                      {projectID, versionNumber}));
}

Result<json::Document> AgentClient::SynopsisVersionCharacter(int64_t projectID,
                                                             int64_t versionNumber,
                                                             int64_t characterOrder) const {
  // characterOrder is the third %d, after projectID and versionNumber, matching the three segments
  // of the path in order.
  return get(fillPath("/v1/agent/projects/%d/synopsis/versions/%d/characters/%d",
                      {projectID, versionNumber, characterOrder}));
}

Result<json::Document> AgentClient::ListOutlineVersions(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/outline/versions", {projectID}));
}

Result<json::Document> AgentClient::OutlineVersion(int64_t projectID, int64_t versionNumber) const {
  return get(fillPath("/v1/agent/projects/%d/outline/versions/%d", {projectID, versionNumber}));
}

Result<json::Document> AgentClient::OutlineVersionModuleCount(int64_t projectID,
                                                              int64_t versionNumber) const {
  return get(fillPath("/v1/agent/projects/%d/outline/versions/%d/modules/count",
                      {projectID, versionNumber}));
}

Result<json::Document> AgentClient::OutlineVersionModule(int64_t projectID, int64_t versionNumber,
                                                         int64_t moduleNum) const {
  // Same layout as the synopsis character path, with moduleNum as the last segment.
  return get(fillPath("/v1/agent/projects/%d/outline/versions/%d/modules/%d",
                      {projectID, versionNumber, moduleNum}));
}

Result<json::Document> AgentClient::ListDetailVersions(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/detail/versions", {projectID}));
}

namespace {

// Builds the optional paging query. An absent value leaves its key out altogether, so with neither
// given the query is {}. An engaged 0 is still sent as 0.
json::Object pageQuery(std::optional<int64_t> page, std::optional<int64_t> pageSize) {
  json::Object query;
  if (page) query["page"] = *page;
  if (pageSize) query["page_size"] = *pageSize;
  return query;
}

}  // namespace

Result<json::Document> AgentClient::stageVersion(std::string_view stage, int64_t projectID,
                                                 int64_t versionNumber,
                                                 std::optional<int64_t> page,
                                                 std::optional<int64_t> pageSize) const {
  const json::Object query = pageQuery(page, pageSize);
  // stage goes into %s without pathSegment. DetailVersion and ScriptVersion pass only the fixed
  // words "detail" and "scripts", unlike VersionDiff, whose stage comes from the agent. The
  // integers still fill %d in order: projects/<projectID>/<stage>/versions/<versionNumber>.
  return get(fillPath("/v1/agent/projects/%d/%s/versions/%d", {projectID, versionNumber}, stage),
             &query);
}

Result<json::Document> AgentClient::stageVersionEpisodeCount(std::string_view stage,
                                                             int64_t projectID,
                                                             int64_t versionNumber) const {
  // Uses the same stage-between-project-and-version layout as stageVersion, but the count request
  // carries no query at all.
  return get(fillPath("/v1/agent/projects/%d/%s/versions/%d/episodes/count",
                      {projectID, versionNumber}, stage));
}

Result<json::Document> AgentClient::stageVersionEpisode(std::string_view stage, int64_t projectID,
                                                        int64_t versionNumber,
                                                        int64_t episodeNumber) const {
  // episodeNumber is the last %d. For example, stage "detail" with 7, 2, 5 gives
  // /v1/agent/projects/7/detail/versions/2/episodes/5.
  return get(fillPath("/v1/agent/projects/%d/%s/versions/%d/episodes/%d",
                      {projectID, versionNumber, episodeNumber}, stage));
}

Result<json::Document> AgentClient::DetailVersion(int64_t projectID, int64_t versionNumber,
                                                  std::optional<int64_t> page,
                                                  std::optional<int64_t> pageSize) const {
  // Paging passes through untouched, so absent options stay out of the query, as pageQuery shows.
  return stageVersion("detail", projectID, versionNumber, page, pageSize);
}

Result<json::Document> AgentClient::DetailVersionEpisodeCount(int64_t projectID,
                                                              int64_t versionNumber) const {
  return stageVersionEpisodeCount("detail", projectID, versionNumber);
}

Result<json::Document> AgentClient::DetailVersionEpisode(int64_t projectID, int64_t versionNumber,
                                                         int64_t episodeNumber) const {
  return stageVersionEpisode("detail", projectID, versionNumber, episodeNumber);
}

// The script stage's read paths say "scripts"; its generation and manual paths say "script".
Result<json::Document> AgentClient::ListScriptVersions(int64_t projectID) const {
  return get(fillPath("/v1/agent/projects/%d/scripts/versions", {projectID}));
}

Result<json::Document> AgentClient::ScriptVersion(int64_t projectID, int64_t versionNumber,
                                                  std::optional<int64_t> page,
                                                  std::optional<int64_t> pageSize) const {
  return stageVersion("scripts", projectID, versionNumber, page, pageSize);
}

Result<json::Document> AgentClient::ScriptVersionEpisodeCount(int64_t projectID,
                                                              int64_t versionNumber) const {
  return stageVersionEpisodeCount("scripts", projectID, versionNumber);
}

Result<json::Document> AgentClient::ScriptVersionEpisode(int64_t projectID, int64_t versionNumber,
                                                         int64_t episodeNumber) const {
  return stageVersionEpisode("scripts", projectID, versionNumber, episodeNumber);
}

Result<json::Document> AgentClient::SystemOverview() const {
  // These three fixed paths carry no parameters and no query; nothing is taken from the caller.
  return get("/v1/agent/system/overview");
}

Result<json::Document> AgentClient::CurrentQuotas() const {
  return get("/v1/agent/quotas/current");
}

Result<json::Document> AgentClient::ActiveGenerationTasks() const {
  return get("/v1/agent/generation/active");
}

// The caller's query object is forwarded whole, with no key filtering or defaults added here. Any
// filter names must already be the ones the endpoint reads.
Result<json::Document> AgentClient::GenerationLogs(const json::Object& query) const {
  return get("/v1/agent/logs/generation", &query);
}

// Uses the same pass-through as GenerationLogs, to the actions log path.
Result<json::Document> AgentClient::ActionLogs(const json::Object& query) const {
  return get("/v1/agent/logs/actions", &query);
}

}  // namespace ovrin::plotra
