// The stand-in Plotra service's in-memory state and its operations (one per catalogue row).
//
// State: projects, each with the four writing stages (synopsis, outline, detail, script) and their
// numbered versions (a current one per stage), tags and a pipeline state; script generation tasks;
// a daily generation quota; generation and action logs. It starts with two seeded projects and is
// lost when the process ends. Writes change what reads return: creating a project lists it,
// generation and manual edits add versions, rollback moves the current version, stop and resume
// change the script version's status and the active tasks.
//
// Every operation returns a Reply: the HTTP status, the `data` of the answer and its `message`.
// Unknown projects, versions, characters, modules and episodes are 404; malformed input is 400;
// a state that does not allow the operation is 409; an exhausted quota is 429. Texts are Chinese,
// as the service's own are.
//
// Threads: every operation may be called from any thread (the HTTP server's workers); mu_ guards
// the whole state, and each operation holds it from start to end, so each is atomic.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ovrin::devservice {

struct Reply {
  int status = 200;
  json::Value data;     // null when there is none
  std::string message;  // "ok" for a success

  static Reply Ok(json::Value data) { return {200, std::move(data), "ok"}; }
  static Reply Fail(int status, std::string message) {
    return {status, nullptr, std::move(message)};
  }
};

// The query of a log listing, as the service reads it.
struct LogQuery {
  int64_t page = 1;
  int64_t page_size = 20;
  std::optional<int64_t> start_time, end_time, user_id;
  std::map<std::string, std::string> match;  // exact-match filters (generation_type, status, ...)
};

class Store {
 public:
  // A store with the seeded projects; `now` (seconds since the epoch) stamps the seed.
  explicit Store(int64_t now);

  // Reads.
  Reply SystemOverview();
  Reply ListProjects(int64_t page, int64_t page_size, const std::string& search);
  Reply ProjectStatus(int64_t project);
  Reply PipelineStatus(int64_t project);
  Reply ProjectVersions(int64_t project);
  Reply VersionDiff(int64_t project, const std::string& stage, int64_t from, int64_t to);
  Reply ProjectSnapshot(int64_t project);
  // `stage` is one of the four stage names.
  Reply ListVersions(int64_t project, const std::string& stage);
  Reply Version(int64_t project, const std::string& stage, int64_t number,
                std::optional<int64_t> page, std::optional<int64_t> page_size);
  // The parts of a version: characters (synopsis), modules (outline), episodes (detail, script).
  Reply PartCount(int64_t project, const std::string& stage, int64_t number);
  Reply Part(int64_t project, const std::string& stage, int64_t number, int64_t part);
  Reply CurrentQuotas();
  Reply ActiveGenerationTasks();
  Reply GenerationLogs(const LogQuery& q);
  Reply ActionLogs(const LogQuery& q);

  // Writes. Bodies are the JSON objects the client sends; the store checks what it needs.
  Reply CreateProject(const json::Value& body);
  Reply SelectProjectTags(int64_t project, const json::Value& body);
  Reply PipelineRun(int64_t project, const json::Value& body);
  Reply RollbackVersion(int64_t project, const std::string& stage, int64_t number);
  Reply GenerateSynopsis(int64_t project, const json::Value& body);
  Reply GenerateOutline(int64_t project, std::optional<int64_t> base_synopsis);
  Reply GenerateDetail(int64_t project, const json::Value& body);
  Reply GenerateScript(int64_t project, const json::Value& body);
  Reply ManualSynopsis(int64_t project, const json::Value& body);
  Reply ManualOutline(int64_t project, const json::Value& body);
  Reply ManualOutlineModule(int64_t project, int64_t base, int64_t module, const json::Value& body);
  Reply ManualOutlineModules(int64_t project, int64_t base, const json::Value& body);
  // `stage` is "detail" or "script": one episode of a new version made from the base version.
  Reply ManualEpisode(int64_t project, const std::string& stage, const json::Value& body);
  Reply ManualEpisodeAt(int64_t project, const std::string& stage, int64_t base, int64_t episode,
                        const json::Value& body);
  Reply StopScriptGeneration(int64_t version_id);
  Reply ResumeScriptGeneration(int64_t version_id, const json::Value& body);

  // Advances the store's clock (tests and the seed use fixed times; the server passes real ones).
  void SetNow(int64_t now);

 private:
  struct StageVersion {
    int64_t number = 0;
    std::string status;  // "completed", "generating", "stopped"
    std::string source;  // "generated", "manual"
    std::optional<int64_t> base_version;
    int64_t created_at = 0;
    int64_t version_id = 0;  // script versions only: the id that stop and resume name
    json::Object content;
  };
  struct Project {
    int64_t id = 0;
    std::string name;
    std::string inspiration;
    int64_t episode_count = 0;
    std::string hotspot;
    json::Array scenes;
    json::Array avoid_elements;
    json::Array tags;
    json::Array cast;  // the character profiles its generated synopses use
    int64_t created_at = 0;
    int64_t updated_at = 0;
    std::map<std::string, std::vector<StageVersion>> stages;  // by stage name, in number order
    std::map<std::string, int64_t> current;              // current version number per stage
    std::optional<int64_t> last_run_at;
  };

  Project* FindProject(int64_t id);
  StageVersion* FindVersion(Project& p, const std::string& stage, int64_t number);
  std::vector<StageVersion>& Versions(Project& p, const std::string& stage);
  StageVersion& AddVersion(Project& p, const std::string& stage, StageVersion v);
  // `v` (a copy of version `base` with the edit applied) as the stage's new version, made by hand.
  StageVersion& AddManualVersion(Project& p, const std::string& stage, int64_t base,
                                 StageVersion v);
  std::optional<Reply> UseQuota();

  // The four stages' generators: content made from the project and the version it builds on.
  json::Object MakeSynopsis(const Project& p, const json::Array& event_cards) const;
  json::Object MakeOutline(const Project& p, const json::Object& synopsis) const;
  json::Object MakeDetail(const Project& p, const json::Object& outline) const;
  json::Object MakeScript(const Project& p, const json::Object& detail,
                          std::optional<double> minutes) const;
  // The generation of one stage as pipeline runs and the generate operations do it: a new
  // version built on `base` (default: the current version of the stage before), or a failure
  // reply when that is missing or the quota is used up. mu_ must be held.
  Reply Generate(Project& p, const std::string& stage, std::optional<int64_t> base,
                 const json::Value& body);

  json::Object VersionSummary(const Project& p, const std::string& stage, const StageVersion& v) const;
  json::Object VersionFull(const Project& p, const std::string& stage, const StageVersion& v) const;
  json::Object ProjectSummary(const Project& p) const;
  json::Object TaskOf(const Project& p, const StageVersion& v) const;

  void LogGeneration(const Project& p, const std::string& stage, const std::string& event,
                     const std::string& status, int64_t resource_id, const std::string& message);
  void LogAction(const std::string& action, const std::string& resource_type, int64_t resource_id,
                 const std::string& message);
  Reply Logs(const std::vector<json::Object>& logs, const LogQuery& q) const;

  Reply ProjectMissing(int64_t id) const;
  Reply VersionMissing(const std::string& stage, int64_t number) const;

  std::mutex mu_;  // guards everything below
  int64_t now_;
  std::map<int64_t, Project> projects_;
  int64_t next_project_id_ = 1;
  int64_t next_version_id_ = 1001;
  int64_t quota_used_ = 0;
  std::vector<json::Object> generation_logs_;
  std::vector<json::Object> action_logs_;
};

// The four stage names in pipeline order, and whether a text is one of them.
const std::vector<std::string>& StageNames();
bool IsStage(const std::string& s);

// The daily generation allowance of the stand-in.
inline constexpr int64_t kDailyGenerationQuota = 200;

}  // namespace ovrin::devservice
