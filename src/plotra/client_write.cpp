// The write operations: POST requests with a JSON object body, and the checks that four of them
// make before anything is sent.
#include "plotra/client.h"

#include <functional>
#include <map>
#include <set>

#include "plotra/coerce.h"

namespace ovrin::plotra {
namespace {

// A request body written member by member from where its values lie, members in ascending byte
// order of their names as a generic object writes them: the bytes of the object the operation
// would otherwise gather, without gathering it (a tool call's lists may be millions of values).
class Body final : public json::Encoder {
 public:
  using Write = std::function<void(json::Writer&)>;
  // The value is moved into the closure and written as is when Encode runs. A second member with
  // the same name is dropped by emplace, so the first call for a name wins.
  Body& Value(std::string name, json::Value v) {
    members_.emplace(std::move(name), [v = std::move(v)](json::Writer& w) { w.Value(v); });
    return *this;
  }
  // The callback runs only at encode time, which is how large lists reach the writer straight from
  // where they lie. The callback and whatever it refers to must still be alive when Encode runs.
  Body& With(std::string name, Write write) {
    members_.emplace(std::move(name), std::move(write));
    return *this;
  }
  void Encode(json::Writer& w) const override {
    w.BeginObject();
    // std::map iterates in ascending key order, so members go out sorted whatever order Value and
    // With were called in. For example, CreateProject sends avoid_elements, episode_count,
    // hotspot, project_name, scenes, user_inspiration.
    for (const auto& [name, write] : members_) {
      w.Key(name);
      write(w);
    }
    w.EndObject();
  }

 private:
  std::map<std::string, Write> members_;
};

// A list of texts, [] when absent.
Body::Write textList(const std::optional<TextList>& list) {
  // Captures the caller's optional by reference, so the list is read only when the body is
  // encoded, inside the same operation's post call. An absent list and an engaged empty list both
  // give [].
  return [&list](json::Writer& w) {
    if (list) {
      list->Write(w);
    } else {
      w.BeginArray();
      w.EndArray();
    }
  };
}

// A list of objects, null when absent.
Body::Write objectListOrNull(const std::optional<ObjectList>& list) {
  // Unlike textList, absence is written as null, not [], so "not given" and an empty list reach
  // the server as different values.
  return [&list](json::Writer& w) {
    if (list) {
      list->Write(w);
    } else {
      w.Null();
    }
  };
}

// Maps an empty optional to JSON null and an engaged one to its value, so the key is always
// present. PipelineRun instead leaves absent keys out.
template <class T>
json::Value orNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// {"base_version_number": n, "episode": <the episode or null>}, written from the episode where it
// lies: an episode can be as large as a request frame allows.
class EpisodeBody final : public json::Encoder {
 public:
  // Holds only a pointer, so the episode is not copied and must outlive Encode. nullptr sends the
  // episode member as null.
  EpisodeBody(int64_t baseVersionNumber, const json::Object* episode)
      : base_(baseVersionNumber), episode_(episode) {}
  void Encode(json::Writer& w) const override {
    w.BeginObject();
    w.Key("base_version_number");
    w.Int(base_);
    w.Key("episode");
    // The episode's own members are copied through unchanged, including any episode_number it
    // carries; only the per-episode body rewrites that.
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

// Every normalised character profile has exactly these thirteen keys; any other key the caller
// sent is dropped.
constexpr std::string_view kProfileKeys[] = {
    "name",      "age",        "gender",     "identity",    "persona",
    "education", "personality", "strengths", "weaknesses",  "experiences",
    "goal",      "relationship", "behavior_triggers",
};

struct Alias {
  std::string_view alias;
  std::string_view fills;
};
// Tried top to bottom, and an alias is used only while its target is still missing, so the first
// alias present wins. With both relationship_text and relation given, relationship_text supplies
// relationship.
constexpr Alias kProfileAliases[] = {
    {"behaviorTriggers", "behavior_triggers"},
    {"behaviorTrigger", "behavior_triggers"},
    {"relationshipText", "relationship"},
    {"relationship_text", "relationship"},
    {"relation", "relationship"},
};

// These are the only members ManualOutlineModule forwards from the caller's fields. Any other key,
// and any of these set to null, is left out of the patch.
constexpr std::string_view kModulePatchKeys[] = {
    "episode_count", "key_conflict", "content", "assigned_events", "ending_hook",
};

// {"episode": <the episode with its episode_number set to the path's>}, written from the episode
// where it lies. The body's episode_number must agree with the path's when it is a number at all;
// it then always goes out as the path's number, as an integer.
class EpisodeForPathBody final : public json::Encoder {
 public:
  EpisodeForPathBody(const json::Object* episode, int64_t episodeNumber)
      : episode_(episode), number_(episodeNumber) {}

  // Runs before encoding so a mismatch is refused before anything is sent. Only a value that asInt
  // reads as a number is compared. An absent, null or unreadable episode_number passes and is then
  // replaced by the path's number in Encode.
  static Result<void> Check(const json::Object* episode, int64_t episodeNumber) {
    if (episode == nullptr) return Ok();
    const auto it = episode->find("episode_number");
    if (it == episode->end() || it->second.is_null()) return Ok();
    // For example, path number 5 with a body number 6 is refused; a body number of 5 passes.
    if (auto given = asInt(it->second); given && *given != episodeNumber) {
      return Error("episode.episode_number must match episode_number path param");
    }
    return Ok();
  }

  void Encode(json::Writer& w) const override {
    constexpr std::string_view kNumber = "episode_number";
    w.BeginObject();
    w.Key("episode");
    w.BeginObject();
    bool numbered = false;
    if (episode_ != nullptr) {
      for (const auto& [name, value] : *episode_) {
        // Relies on the episode's members arriving in ascending name order: the path's number is
        // slipped in before the first name not below "episode_number". For {"content","title"} it
        // is written before title; for {"episode_number","x"} it takes the caller's slot.
        if (!numbered && name >= kNumber) {
          w.Key(kNumber);
          w.Int(number_);
          numbered = true;
          // The caller's own episode_number is skipped so the key appears once, carrying the
          // path's value.
          if (name == kNumber) continue;
        }
        w.Key(name);
        w.Value(value);
      }
    }
    // Reached when every name sorts below "episode_number" or the episode is null. {"content":
    // ...} gives content then episode_number, and a null episode gives {"episode_number": n}, not
    // null.
    if (!numbered) {
      w.Key(kNumber);
      w.Int(number_);
    }
    w.EndObject();
    w.EndObject();
  }

 private:
  const json::Object* const episode_;
  const int64_t number_;
};

}  // namespace

// ---- Lists ---------------------------------------------------------------------------------------

TextList TextList::Elements(const json::Value& list) {
  TextList view;
  // Stores a pointer to the caller's array instead of copying it. The json::Value must hold an
  // array and outlive every Write of this view.
  view.elements_ = &list.get_ref<const json::Array&>();
  return view;
}

void TextList::Write(json::Writer& w) const {
  w.BeginArray();
  if (elements_ == nullptr) {
    for (const std::string& text : own_) w.String(text);
  } else {
    for (const json::Value& e : *elements_) {
      if (e.is_string()) {
        w.String(e.get_ref<const std::string&>());
      } else {
        // Non-string elements are converted by asString, so the output is an array of strings
        // whatever the input held.
        w.String(asString(e));
      }
    }
  }
  w.EndArray();
}

ObjectList ObjectList::Elements(const json::Value& list) {
  ObjectList view;
  view.elements_ = &list.get_ref<const json::Array&>();
  return view;
}

// fn returns false to stop early. Over a borrowed array, elements that are not objects are skipped
// without a call.
void ObjectList::ForEach(const std::function<bool(const json::Object&)>& fn) const {
  if (elements_ == nullptr) {
    for (const json::Object& o : own_) {
      if (!fn(o)) return;
    }
    return;
  }
  for (const json::Value& e : *elements_) {
    if (e.is_object() && !fn(e.get_ref<const json::Object&>())) return;
  }
}

// Stops at the first object, so a borrowed array holding only non-objects, such as [1, "a"],
// counts as empty, and Write would send [] for it.
bool ObjectList::empty() const {
  bool any = false;
  ForEach([&any](const json::Object&) {
    any = true;
    return false;
  });
  return !any;
}

void ObjectList::Write(json::Writer& w,
                       const std::function<void(json::Writer&, const json::Object&)>& write) const {
  w.BeginArray();
  ForEach([&](const json::Object& o) {
    // With no callback, each object is copied member by member. ManualSynopsis and
    // ManualOutlineModules pass callbacks that reshape each element as it is written.
    if (write) {
      write(w, o);
    } else {
      w.BeginObject();
      for (const auto& [name, value] : o) {
        w.Key(name);
        w.Value(value);
      }
      w.EndObject();
    }
    return true;
  });
  w.EndArray();
}

// ---- Operations ----------------------------------------------------------------------------------

json::Object normalizeCharacterProfile(const json::Object* profile) {
  // Works on a copy so aliases can be filled in without touching the caller's profile. A null
  // profile comes out as thirteen empty strings.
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
    // Missing keys become "", not null. {"name":"A","relation":"r","hair":"x"} gives name "A",
    // relationship "r", the other eleven keys "" and no hair.
    out.emplace(std::string(key), it != working.end() ? it->second : json::Value(""));
  }
  return out;
}

Result<json::Document> AgentClient::CreateProject(
    std::string_view projectName, std::string_view userInspiration, int64_t episodeCount,
    std::string_view hotspot, const std::optional<TextList>& scenes,
    const std::optional<TextList>& avoidElements) const {
  Body body;
  body.Value("project_name", std::string(projectName))
      .Value("user_inspiration", std::string(userInspiration))
      .Value("episode_count", episodeCount)
      .Value("hotspot", std::string(hotspot))
      .With("scenes", textList(scenes))
      .With("avoid_elements", textList(avoidElements));
  return post("/v1/agent/projects", body);
}

Result<json::Document> AgentClient::SelectProjectTags(
    int64_t projectID, const std::optional<ObjectList>& selectedTags) const {
  Body body;
  // This is the only member, so absent tags go out as {"selected_tags": null}.
  body.With("selected_tags", objectListOrNull(selectedTags));
  return post(fillPath("/v1/agent/projects/%d/tags", {projectID}), body);
}

Result<json::Document> AgentClient::PipelineRun(int64_t projectID,
                                                const std::optional<std::string>& stage,
                                                std::optional<int64_t> detailVersionNumber) const {
  json::Object body;
  // Absent options leave their keys out entirely, so with neither given the body is {}.
  if (stage) body["stage"] = *stage;
  if (detailVersionNumber) body["detail_version_number"] = *detailVersionNumber;
  return post(fillPath("/v1/agent/projects/%d/pipeline/run", {projectID}), body);
}

// The body is always {}; the path carries projectID, then the escaped stage, then versionNumber.
Result<json::Document> AgentClient::RollbackVersion(int64_t projectID, std::string_view stage,
                                                    int64_t versionNumber) const {
  // Escaped as one segment, like VersionDiff's stage: a rollback must not be steerable elsewhere.
  return post(fillPath("/v1/agent/projects/%d/versions/%s/%d/rollback", {projectID, versionNumber},
                       pathSegment(stage)),
              json::Object{});
}

Result<json::Document> AgentClient::GenerateSynopsis(
    int64_t projectID, const std::optional<TextList>& eventCardSequence,
    const std::optional<TextList>& avoidElements) const {
  Body body;
  // Both lists default to [], so the body always has both members.
  body.With("event_card_sequence", textList(eventCardSequence))
      .With("avoid_elements", textList(avoidElements));
  return post(fillPath("/v1/agent/projects/%d/generation/synopsis", {projectID}), body);
}

Result<json::Document> AgentClient::GenerateOutline(
    int64_t projectID, std::optional<int64_t> baseSynopsisVersionNumber) const {
  // The base version travels in the query while the body stays {}. Without it the query is empty.
  json::Object query;
  if (baseSynopsisVersionNumber) query["base_synopsis_version_number"] = *baseSynopsisVersionNumber;
  return post(fillPath("/v1/agent/projects/%d/generation/outline", {projectID}), json::Object{},
              &query);
}

Result<json::Document> AgentClient::GenerateDetail(
    int64_t projectID, std::optional<int64_t> baseOutlineVersionNumber,
    std::optional<int64_t> eventCardVersionNumber) const {
  // Both keys are always present, null when not given, unlike PipelineRun's omitted keys.
  const json::Object body{
      {"base_outline_version_number", orNull(baseOutlineVersionNumber)},
      {"event_card_version_number", orNull(eventCardVersionNumber)},
  };
  return post(fillPath("/v1/agent/projects/%d/generation/detail", {projectID}), body);
}

Result<json::Document> AgentClient::GenerateScript(
    int64_t projectID, int64_t detailVersionNumber,
    std::optional<double> episodeDurationMinutes) const {
  // detail_version_number is always a number; only the duration may be null.
  const json::Object body{
      {"detail_version_number", detailVersionNumber},
      {"episode_duration_minutes", orNull(episodeDurationMinutes)},
  };
  return post(fillPath("/v1/agent/projects/%d/generation/script", {projectID}), body);
}

Result<json::Document> AgentClient::ManualSynopsis(
    int64_t projectID, int64_t baseVersionNumber, std::string_view storyOutline,
    const std::optional<ObjectList>& characterProfiles,
    const std::optional<TextList>& scenes) const {
  // Refuses before sending when the list is absent or holds no object elements, as
  // ObjectList::empty counts them.
  if (!characterProfiles || characterProfiles->empty()) {
    return Error("character_profiles must contain at least one character");
  }
  // A profile's name is its own "name" (no alias fills it): read where it lies.
  bool any_named = false;
  characterProfiles->ForEach([&any_named](const json::Object& profile) {
    const auto it = profile.find("name");
    // After TrimSpace, a name made only of spaces does not count as a name.
    any_named = it != profile.end() && !TrimSpace(asString(it->second)).empty();
    // Returning false once a name is found stops the walk. any_named ends false only if no profile
    // qualifies.
    return !any_named;
  });
  if (!any_named) return Error("character_profiles must include at least one non-empty name");

  Body body;
  body.Value("base_version_number", baseVersionNumber)
      .Value("story_outline", std::string(storyOutline))
      .With("character_profiles",
            [&characterProfiles](json::Writer& w) {
              // One profile normalised at a time, as it is written.
              characterProfiles->Write(w, [](json::Writer& out, const json::Object& profile) {
                // Each profile takes the thirteen-key form only while being written, so one
                // normalised copy exists at a time. The name check above saw the raw profiles.
                out.Value(json::Value(normalizeCharacterProfile(&profile)));
              });
            })
      .With("scenes", textList(scenes));
  return post(fillPath("/v1/agent/projects/%d/manual/synopsis", {projectID}), body);
}

Result<json::Document> AgentClient::ManualOutline(
    int64_t projectID, int64_t baseVersionNumber,
    const std::optional<ObjectList>& storyOutlineModules) const {
  Body body;
  body.Value("base_version_number", baseVersionNumber)
      .With("story_outline_modules", objectListOrNull(storyOutlineModules));
  return post(fillPath("/v1/agent/projects/%d/manual/outline", {projectID}), body);
}

Result<json::Document> AgentClient::ManualOutlineModule(int64_t projectID,
                                                        int64_t baseVersionNumber,
                                                        int64_t moduleNum,
                                                        const json::Object* fields) const {
  json::Object body;
  // A null fields pointer gives the body {}. {"content":"c","ending_hook":null,"title":"t"} sends
  // only content.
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
    int64_t projectID, int64_t baseVersionNumber, const std::optional<ObjectList>& modules) const {
  if (!modules || modules->empty()) return Error("modules must contain at least one patch item");
  std::optional<Error> invalid;
  std::set<int64_t> seen;
  // i is raised only after a module passes, so an error names the failing module's position among
  // object elements. Non-objects in a borrowed array are skipped by ForEach and not counted.
  size_t i = 0;
  modules->ForEach([&](const json::Object& module) {
    const auto it = module.find("module_num");
    if (it == module.end()) {
      invalid = Error("modules[" + std::to_string(i) + "] missing required field: module_num");
      return false;
    }
    const std::optional<int64_t> num = asInt(it->second);
    // An unreadable value, 0 and negatives all get this message. The walk stops at the first
    // failure, so only one error is reported.
    if (!num || *num < 1) {
      invalid = Error("modules[" + std::to_string(i) + "].module_num must be positive");
      return false;
    }
    // For example, two modules with module_num 2 stop at the second with "duplicate module_num in
    // modules: 2".
    if (!seen.insert(*num).second) {
      invalid = Error("duplicate module_num in modules: " + std::to_string(*num));
      return false;
    }
    ++i;
    return true;
  });
  // Nothing is sent when any module failed. Below, *asInt is dereferenced only for modules that
  // passed this walk.
  if (invalid) return *invalid;

  Body body;
  body.With("modules", [&modules](json::Writer& w) {
    modules->Write(w, [](json::Writer& out, const json::Object& module) {
      out.BeginObject();
      // The other members pass through unchanged, in the module's own order; only module_num is
      // rewritten.
      for (const auto& [name, value] : module) {
        out.Key(name);
        if (name == "module_num") {
          out.Int(*asInt(value));  // "3" and 3.0 both go out as the integer 3
        } else {
          out.Value(value);
        }
      }
      out.EndObject();
    });
  });
  return post(fillPath("/v1/agent/projects/%d/manual/outline/versions/%d/modules/batch",
                       {projectID, baseVersionNumber}),
              body);
}

Result<json::Document> AgentClient::manualStage(std::string_view stage, int64_t projectID,
                                                int64_t baseVersionNumber,
                                                const json::Object* episode) const {
  // The body only points at the episode and reads it inside post, before this frame ends.
  const EpisodeBody body(baseVersionNumber, episode);
  return post(fillPath("/v1/agent/projects/%d/manual/%s", {projectID}, stage), body);
}

Result<json::Document> AgentClient::manualStageEpisode(std::string_view stage, int64_t projectID,
                                                       int64_t baseVersionNumber,
                                                       int64_t episodeNumber,
                                                       const json::Object* episode) const {
  // The check comes first, so a body whose episode_number contradicts the path is never encoded or
  // sent; an error from Check ends the call here.
  RETURN_IF_ERROR(EpisodeForPathBody::Check(episode, episodeNumber));
  const EpisodeForPathBody body(episode, episodeNumber);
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
  // The body is {}; the version ID in the path alone selects what stops.
  return post(fillPath("/v1/agent/generation/script/%d/stop", {versionID}), json::Object{});
}

Result<json::Document> AgentClient::ResumeScriptGeneration(
    int64_t versionID, bool createNewVersion, std::optional<int64_t> startEpisode) const {
  // create_new_version is always sent as a boolean; start_episode is sent as null when absent, not
  // omitted.
  const json::Object body{
      {"create_new_version", createNewVersion},
      {"start_episode", orNull(startEpisode)},
  };
  return post(fillPath("/v1/agent/generation/script/%d/resume", {versionID}), body);
}

}  // namespace ovrin::plotra
