// The write operations: POST requests with a JSON object body, and the checks that four of them
// make before anything is sent.
#include "plotra/client.h"

#include <set>

#include "plotra/coerce.h"

namespace ovrin::plotra {
namespace {

json::Value textList(const std::optional<std::vector<std::string>>& list) {
  json::Array out;
  if (list) out.assign(list->begin(), list->end());
  return out;
}

json::Value objectListOrNull(const std::optional<std::vector<json::Object>>& list) {
  if (!list) return nullptr;
  return json::Array(list->begin(), list->end());
}

template <class T>
json::Value orNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// {"base_version_number": n, "episode": <the episode or null>}, written from the episode where it
// lies: an episode can be as large as a request frame allows.
class EpisodeBody final : public json::Encoder {
 public:
  EpisodeBody(int64_t baseVersionNumber, const json::Object* episode)
      : base_(baseVersionNumber), episode_(episode) {}
  void Encode(json::Writer& w) const override {
    w.BeginObject();
    w.Key("base_version_number");
    w.Int(base_);
    w.Key("episode");
    if (episode_ == nullptr) {
      w.Null();
    } else {
      w.BeginObject();
      for (const auto& [name, value] : *episode_) {
        w.Key(name);
        w.Value(value);
      }
      w.EndObject();
    }
    w.EndObject();
  }

 private:
  const int64_t base_;
  const json::Object* const episode_;
};

constexpr std::string_view kProfileKeys[] = {
    "name",      "age",        "gender",     "identity",    "persona",
    "education", "personality", "strengths", "weaknesses",  "experiences",
    "goal",      "relationship", "behavior_triggers",
};

struct Alias {
  std::string_view alias;
  std::string_view fills;
};
constexpr Alias kProfileAliases[] = {
    {"behaviorTriggers", "behavior_triggers"},
    {"behaviorTrigger", "behavior_triggers"},
    {"relationshipText", "relationship"},
    {"relationship_text", "relationship"},
    {"relation", "relationship"},
};

constexpr std::string_view kModulePatchKeys[] = {
    "episode_count", "key_conflict", "content", "assigned_events", "ending_hook",
};

// The validated copy of a per-episode manual edit: the body's episode_number must agree with the
// path's when it is a number at all; it is then always the path's number, as an integer.
Result<json::Object> episodeForPath(const json::Object* episode, int64_t episodeNumber) {
  json::Object copy = episode != nullptr ? *episode : json::Object{};
  if (const auto it = copy.find("episode_number"); it != copy.end() && !it->second.is_null()) {
    if (auto given = asInt(it->second); given && *given != episodeNumber) {
      return Error("episode.episode_number must match episode_number path param");
    }
  }
  copy["episode_number"] = episodeNumber;
  return copy;
}

}  // namespace

json::Object normalizeCharacterProfile(const json::Object* profile) {
  json::Object working = profile != nullptr ? *profile : json::Object{};
  // A key the caller gave (even as null) is never overwritten by an alias.
  for (const Alias& a : kProfileAliases) {
    if (working.find(a.fills) != working.end()) continue;
    if (const auto it = working.find(a.alias); it != working.end()) {
      working.emplace(std::string(a.fills), it->second);
    }
  }
  json::Object out;
  for (std::string_view key : kProfileKeys) {
    const auto it = working.find(key);
    out.emplace(std::string(key), it != working.end() ? it->second : json::Value(""));
  }
  return out;
}

Result<json::Document> AgentClient::CreateProject(
    std::string_view projectName, std::string_view userInspiration, int64_t episodeCount,
    std::string_view hotspot, const std::optional<std::vector<std::string>>& scenes,
    const std::optional<std::vector<std::string>>& avoidElements) const {
  const json::Object body{
      {"project_name", std::string(projectName)},
      {"user_inspiration", std::string(userInspiration)},
      {"episode_count", episodeCount},
      {"hotspot", std::string(hotspot)},
      {"scenes", textList(scenes)},
      {"avoid_elements", textList(avoidElements)},
  };
  return post("/v1/agent/projects", body);
}

Result<json::Document> AgentClient::SelectProjectTags(
    int64_t projectID, const std::optional<std::vector<json::Object>>& selectedTags) const {
  const json::Object body{{"selected_tags", objectListOrNull(selectedTags)}};
  return post(fillPath("/v1/agent/projects/%d/tags", {projectID}), body);
}

Result<json::Document> AgentClient::PipelineRun(int64_t projectID,
                                                const std::optional<std::string>& stage,
                                                std::optional<int64_t> detailVersionNumber) const {
  json::Object body;
  if (stage) body["stage"] = *stage;
  if (detailVersionNumber) body["detail_version_number"] = *detailVersionNumber;
  return post(fillPath("/v1/agent/projects/%d/pipeline/run", {projectID}), body);
}

Result<json::Document> AgentClient::RollbackVersion(int64_t projectID, std::string_view stage,
                                                    int64_t versionNumber) const {
  // Escaped as one segment, like VersionDiff's stage: a rollback must not be steerable elsewhere.
  return post(fillPath("/v1/agent/projects/%d/versions/%s/%d/rollback", {projectID, versionNumber},
                       pathSegment(stage)),
              json::Object{});
}

Result<json::Document> AgentClient::GenerateSynopsis(
    int64_t projectID, const std::optional<std::vector<std::string>>& eventCardSequence,
    const std::optional<std::vector<std::string>>& avoidElements) const {
  const json::Object body{
      {"event_card_sequence", textList(eventCardSequence)},
      {"avoid_elements", textList(avoidElements)},
  };
  return post(fillPath("/v1/agent/projects/%d/generation/synopsis", {projectID}), body);
}

Result<json::Document> AgentClient::GenerateOutline(
    int64_t projectID, std::optional<int64_t> baseSynopsisVersionNumber) const {
  json::Object query;
  if (baseSynopsisVersionNumber) query["base_synopsis_version_number"] = *baseSynopsisVersionNumber;
  return post(fillPath("/v1/agent/projects/%d/generation/outline", {projectID}), json::Object{},
              &query);
}

Result<json::Document> AgentClient::GenerateDetail(
    int64_t projectID, std::optional<int64_t> baseOutlineVersionNumber,
    std::optional<int64_t> eventCardVersionNumber) const {
  const json::Object body{
      {"base_outline_version_number", orNull(baseOutlineVersionNumber)},
      {"event_card_version_number", orNull(eventCardVersionNumber)},
  };
  return post(fillPath("/v1/agent/projects/%d/generation/detail", {projectID}), body);
}

Result<json::Document> AgentClient::GenerateScript(
    int64_t projectID, int64_t detailVersionNumber,
    std::optional<double> episodeDurationMinutes) const {
  const json::Object body{
      {"detail_version_number", detailVersionNumber},
      {"episode_duration_minutes", orNull(episodeDurationMinutes)},
  };
  return post(fillPath("/v1/agent/projects/%d/generation/script", {projectID}), body);
}

Result<json::Document> AgentClient::ManualSynopsis(
    int64_t projectID, int64_t baseVersionNumber, std::string_view storyOutline,
    const std::optional<std::vector<json::Object>>& characterProfiles,
    const std::optional<std::vector<std::string>>& scenes) const {
  if (!characterProfiles || characterProfiles->empty()) {
    return Error("character_profiles must contain at least one character");
  }
  json::Array profiles;
  profiles.reserve(characterProfiles->size());
  bool any_named = false;
  for (const json::Object& profile : *characterProfiles) {
    json::Object normalized = normalizeCharacterProfile(&profile);
    if (!TrimSpace(asString(normalized["name"])).empty()) any_named = true;
    profiles.emplace_back(std::move(normalized));
  }
  if (!any_named) return Error("character_profiles must include at least one non-empty name");

  const json::Object body{
      {"base_version_number", baseVersionNumber},
      {"story_outline", std::string(storyOutline)},
      {"character_profiles", std::move(profiles)},
      {"scenes", textList(scenes)},
  };
  return post(fillPath("/v1/agent/projects/%d/manual/synopsis", {projectID}), body);
}

Result<json::Document> AgentClient::ManualOutline(
    int64_t projectID, int64_t baseVersionNumber,
    const std::optional<std::vector<json::Object>>& storyOutlineModules) const {
  const json::Object body{
      {"base_version_number", baseVersionNumber},
      {"story_outline_modules", objectListOrNull(storyOutlineModules)},
  };
  return post(fillPath("/v1/agent/projects/%d/manual/outline", {projectID}), body);
}

Result<json::Document> AgentClient::ManualOutlineModule(int64_t projectID,
                                                        int64_t baseVersionNumber,
                                                        int64_t moduleNum,
                                                        const json::Object* fields) const {
  json::Object body;
  if (fields != nullptr) {
    for (std::string_view key : kModulePatchKeys) {
      if (const auto it = fields->find(key); it != fields->end() && !it->second.is_null()) {
        body.emplace(std::string(key), it->second);
      }
    }
  }
  return post(fillPath("/v1/agent/projects/%d/manual/outline/versions/%d/modules/%d",
                       {projectID, baseVersionNumber, moduleNum}),
              body);
}

Result<json::Document> AgentClient::ManualOutlineModules(
    int64_t projectID, int64_t baseVersionNumber,
    const std::optional<std::vector<json::Object>>& modules) const {
  if (!modules || modules->empty()) return Error("modules must contain at least one patch item");
  json::Array items;
  items.reserve(modules->size());
  std::set<int64_t> seen;
  for (size_t i = 0; i < modules->size(); ++i) {
    json::Object copy = (*modules)[i];
    const auto it = copy.find("module_num");
    if (it == copy.end()) {
      return Error("modules[" + std::to_string(i) + "] missing required field: module_num");
    }
    const std::optional<int64_t> num = asInt(it->second);
    if (!num || *num < 1) {
      return Error("modules[" + std::to_string(i) + "].module_num must be positive");
    }
    if (!seen.insert(*num).second) {
      return Error("duplicate module_num in modules: " + std::to_string(*num));
    }
    it->second = *num;  // "3" and 3.0 both go out as the integer 3
    items.emplace_back(std::move(copy));
  }
  const json::Object body{{"modules", std::move(items)}};
  return post(fillPath("/v1/agent/projects/%d/manual/outline/versions/%d/modules/batch",
                       {projectID, baseVersionNumber}),
              body);
}

Result<json::Document> AgentClient::manualStage(std::string_view stage, int64_t projectID,
                                                int64_t baseVersionNumber,
                                                const json::Object* episode) const {
  const EpisodeBody body(baseVersionNumber, episode);
  return post(fillPath("/v1/agent/projects/%d/manual/%s", {projectID}, stage), body);
}

Result<json::Document> AgentClient::manualStageEpisode(std::string_view stage, int64_t projectID,
                                                       int64_t baseVersionNumber,
                                                       int64_t episodeNumber,
                                                       const json::Object* episode) const {
  ASSIGN_OR_RETURN(auto copy, episodeForPath(episode, episodeNumber));
  const json::Object body{{"episode", std::move(copy)}};
  return post(fillPath("/v1/agent/projects/%d/manual/%s/versions/%d/episodes/%d",
                       {projectID, baseVersionNumber, episodeNumber}, stage),
              body);
}

Result<json::Document> AgentClient::ManualDetail(int64_t projectID, int64_t baseVersionNumber,
                                                 const json::Object* episode) const {
  return manualStage("detail", projectID, baseVersionNumber, episode);
}

Result<json::Document> AgentClient::ManualDetailEpisode(int64_t projectID,
                                                        int64_t baseVersionNumber,
                                                        int64_t episodeNumber,
                                                        const json::Object* episode) const {
  return manualStageEpisode("detail", projectID, baseVersionNumber, episodeNumber, episode);
}

Result<json::Document> AgentClient::ManualScript(int64_t projectID, int64_t baseVersionNumber,
                                                 const json::Object* episode) const {
  return manualStage("script", projectID, baseVersionNumber, episode);
}

Result<json::Document> AgentClient::ManualScriptEpisode(int64_t projectID,
                                                        int64_t baseVersionNumber,
                                                        int64_t episodeNumber,
                                                        const json::Object* episode) const {
  return manualStageEpisode("script", projectID, baseVersionNumber, episodeNumber, episode);
}

Result<json::Document> AgentClient::StopScriptGeneration(int64_t versionID) const {
  return post(fillPath("/v1/agent/generation/script/%d/stop", {versionID}), json::Object{});
}

Result<json::Document> AgentClient::ResumeScriptGeneration(
    int64_t versionID, bool createNewVersion, std::optional<int64_t> startEpisode) const {
  const json::Object body{
      {"create_new_version", createNewVersion},
      {"start_episode", orNull(startEpisode)},
  };
  return post(fillPath("/v1/agent/generation/script/%d/resume", {versionID}), body);
}

}  // namespace ovrin::plotra
