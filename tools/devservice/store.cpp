/*
 * Keeps an in-memory set of story projects, each holding numbered versions of four stages
 * (synopsis, outline, detail, script), and answers every read and write as a Reply with a status,
 * data and a message. Each public method takes mu_ and then works through the private helpers:
 * FindProject and FindVersion locate things, Generate and the Make* builders produce generated
 * versions, AddVersion or AddManualVersion append them and move the stage's current pointer, and
 * LogGeneration and LogAction append to two in-memory logs. Generated stages feed forward: an
 * outline is built from a synopsis version, a detail from an outline version, a script from a
 * detail version. The constructor seeds two projects at back-dated times, and SetNow only ever
 * moves the clock forward.
 */
#include "devservice/store.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/strings.h"

namespace ovrin::devservice {
namespace {

using json::Array;
using json::Object;
using json::Value;

// ---- Reading what the client sends ---------------------------------------------------------

const Value* Member(const Value& body, const char* key) {
  // A JSON null counts as absent, so callers treat {"key": null} and a missing key alike and never
  // need a separate null check.
  const Value* v = ovrin::json::FindExact(body, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// An integral number (the client writes integers as such; numbers arrive as doubles).
std::optional<int64_t> IntMember(const Value& body, const char* key) {
  // Rejects non-numbers, infinities, fractions such as 2.5 and magnitudes above 9e15, which stay
  // inside the range where a double holds every integer exactly; so 3.0 gives 3 and "3" gives
  // nothing.
  const Value* v = Member(body, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Applies the same integer check as IntMember to a bare value, for numbers read out of stored
// content rather than out of a request body.
std::optional<int64_t> IntOf(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Gives an empty string for a missing, null or non-string member, so callers check emptiness
// rather than presence.
std::string TextMember(const Value& body, const char* key) {
  const Value* v = Member(body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Keeps only the string items of the named array and silently drops the rest; a missing or
// non-array member gives an empty list, so ["a", 1, "b"] becomes ["a", "b"].
Array TextList(const Value& body, const char* key) {
  Array out;
  if (const Value* v = Member(body, key); v != nullptr && v->is_array()) {
    for (const Value& item : *v) {
      if (item.is_string()) out.push_back(item);
    }
  }
  return out;
}

// ---- Writing answers -----------------------------------------------------------------------

Value I(int64_t v) { return Value(v); }

// An empty optional becomes JSON null, so fields such as base_version_number are always present in
// answers, null when there is no base.
Value OptI(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(nullptr); }

// UTC with the offset written out, as the service's log lines are stamped: one zone for every
// time it shows, and no reader has to guess which.
std::string TimeText(int64_t unix_seconds) {
  // gmtime_r converts to UTC, which is why the fixed "+00:00" suffix in the format is correct; the
  // 40-byte buffer leaves room for the 25-character result.
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Non-string items are skipped without leaving an empty slot, so ["a", 1, "b"] joined with "、"
// gives "a、b".
std::string Join(const Array& texts, const std::string& sep) {
  std::string out;
  for (const Value& t : texts) {
    if (!t.is_string()) continue;
    if (!out.empty()) out += sep;
    out += t.get<std::string>();
  }
  return out;
}

// Falls back to the given text when the cast is shorter than i+1 or the entry has no string
// "name", so generators still produce readable text for a project with a short or odd cast.
std::string NameOf(const Array& cast, size_t i, const char* fallback) {
  if (i < cast.size() && cast[i].is_object()) {
    const auto it = cast[i].find("name");
    if (it != cast[i].end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Builds one character entry with the fixed set of profile keys; the seed casts below are lists of
// these, and synopsis versions copy the cast verbatim into character_profiles.
Object Profile(const char* name, int64_t age, const char* gender, const char* identity,
               const char* persona, const char* education, const char* personality,
               const char* strengths, const char* weaknesses, const char* experiences,
               const char* goal, const char* relationship, const char* triggers) {
  return Object{{"name", name},
                {"age", age},
                {"gender", gender},
                {"identity", identity},
                {"persona", persona},
                {"education", education},
                {"personality", personality},
                {"strengths", strengths},
                {"weaknesses", weaknesses},
                {"experiences", experiences},
                {"goal", goal},
                {"relationship", relationship},
                {"behavior_triggers", triggers}};
}

// The three-person cast given to the first seeded project; the generators read positions 0, 1 and
// 2 as lead, partner and opponent through NameOf.
Array ChanganCast() {
  return Array{
      Profile("沈砚", 27, "男", "长安县令（现代法学博士重生）", "外冷内热的青年县令", "法学博士",
              "冷静、较真、护短", "断案推理、现代法律思维", "不谙官场人情", "车祸后重生于贞观年间",
              "查清前任县令暴毙真相，护一方百姓", "与崔婉由互相试探到彼此信任",
              "遇到冤案必追查到底"),
      Profile("崔婉", 22, "女", "清河崔氏嫡女", "明艳果决的世家贵女", "家学渊源，通晓账目",
              "聪慧、骄傲、重情义", "善于经营与交际", "嘴硬心软", "被迫卷入家族联姻",
              "摆脱联姻，执掌家族商号", "沈砚的盟友，后成恋人", "家族利益受损时先发制人"),
      Profile("王德全", 45, "男", "长安县丞", "笑面虎式的地方小吏", "科举落第",
              "圆滑、贪婪、多疑", "熟悉地方人脉", "贪财惜命", "与豪强勾结多年",
              "保住自己的位置与财路", "表面辅佐沈砚，暗中掣肘", "账目被查时会狗急跳墙"),
  };
}

// The cast every project receives from CreateProject, including the second seeded one; the first
// seeded project has it replaced by ChanganCast after creation.
Array CityCast() {
  return Array{
      Profile("林晚", 24, "女", "落魄千金，隐藏身份的珠宝设计师", "温柔坚韧、外柔内刚",
              "中央美院设计系", "隐忍、聪慧、重情", "设计天赋、临危不乱", "过于顾念旧情",
              "家族破产后隐姓埋名三年", "夺回母亲留下的品牌", "与顾沉舟契约婚姻，日久生情",
              "有人诋毁母亲时会正面反击"),
      Profile("顾沉舟", 28, "男", "顾氏集团总裁", "冷面霸总，实则深情", "海外商学院",
              "强势、克制、护短", "商业眼光毒辣", "不善表达", "少年时曾被林晚救过",
              "查清当年林家破产的幕后黑手", "林晚的契约丈夫", "林晚受委屈时会不计代价出手"),
      Profile("苏曼", 25, "女", "林晚的继妹，当红设计师", "人前白莲，人后心机", "设计专业",
              "虚荣、嫉妒、善伪装", "擅长炒作", "沉不住气", "盗用林晚的设计成名",
              "取代林晚成为顾太太", "林晚的头号对手", "真相可能败露时会先下手为强"),
  };
}

// Indexed by (module_num - 1) % 3 in MakeOutline, so a fourth module would reuse the first entry.
const char* kModuleConflicts[] = {
    "身份危机：主角的真实身份险些暴露",
    "对手设局：反派联手外部势力步步紧逼",
    "终极对决：真相大白，主角逆风翻盘",
};

// Episode titles cycle through these eight by (episode - 1) % 8, so episode 9 takes the first
// title again.
const char* kEpisodeTitles[] = {"风起", "暗涌", "设局", "反转", "对峙", "真相", "抉择", "破局"};

}  // namespace

// The fixed order of the pipeline; Generate picks each stage's source by index into this list and
// PipelineRun runs stages in this order, so reordering it changes which stage feeds which.
const std::vector<std::string>& StageNames() {
  static const std::vector<std::string> names{"synopsis", "outline", "detail", "script"};
  return names;
}

// Stage names coming from requests are checked against this list before they are used where an
// unknown stage would otherwise be accepted.
bool IsStage(const std::string& s) {
  const auto& n = StageNames();
  return std::find(n.begin(), n.end(), s) != n.end();
}

// ---- Construction and the seed -------------------------------------------------------------

Store::Store(int64_t now) : now_(now - 3 * 86400) {
  // Project 1 has a full set of stages, a manual synopsis revision and a finished script, so every
  // read has something to show; project 2 is just started.
  Object first{{"project_name", "重生之我在长安当县令"},
               {"user_inspiration", "现代法学博士重生为唐朝长安县令，用现代刑侦与法律思维断案，"
                                    "卷入世家与朝堂的权力斗争"},
               {"episode_count", 6},
               {"hotspot", "古装探案"},
               {"scenes", Array{"长安县衙", "西市", "崔府", "大理寺"}},
               {"avoid_elements", Array{"血腥画面"}}};
  (void)CreateProject(first);
  // Only one project exists at this point, so the first map entry is project 1.
  Project& p1 = projects_.begin()->second;
  // The cast is replaced before the first Generate so the synopsis and everything derived from it
  // use this cast rather than the default one from CreateProject.
  p1.cast = ChanganCast();
  p1.tags = Array{Object{{"id", 3}, {"name", "穿越"}}, Object{{"id", 7}, {"name", "权谋"}}};
  // Each seeded step advances the clock by an hour, so versions and logs get distinct, ordered
  // times starting three days (3 * 86400 = 259200 seconds) before the real now.
  now_ += 3600;
  (void)Generate(p1, "synopsis", std::nullopt, Object{});
  now_ += 3600;
  {
    // Copies version 1 whole, so the manual version 2 keeps the generated cast, scenes and status
    // and differs only in story_outline, source and base.
    StageVersion v2 = *FindVersion(p1, "synopsis", 1);
    v2.source = "manual";
    v2.base_version = 1;
    v2.content["story_outline"] =
        "沈砚在车祸中重生为贞观年间的长安县令，上任第一天便接手前任县令暴毙一案。他以现代刑侦"
        "手段抽丝剥茧，发现县丞王德全与城中豪强勾结侵吞赈灾粮款；与崔氏嫡女崔婉从互相试探到并肩"
        "作战，最终在大理寺公堂上揭开真相，却也因此被卷入更大的朝堂风波。";
    // AddVersion is called directly here rather than AddManualVersion, so the copied status and
    // the fields set above are kept as they are; version 2 becomes the current synopsis.
    AddVersion(p1, "synopsis", std::move(v2));
    LogAction("manual.synopsis", "synopsis_version", 2, "手工修订 synopsis");
  }
  // The outline below is built from the current synopsis, which is now manual version 2.
  now_ += 3600;
  (void)Generate(p1, "outline", std::nullopt, Object{});
  now_ += 3600;
  (void)Generate(p1, "detail", std::nullopt, Object{});
  now_ += 3600;
  (void)Generate(p1, "script", std::nullopt, Object{{"episode_duration_minutes", 2}});
  Versions(p1, "script").back().status = "completed";
  LogGeneration(p1, "script", "generation.completed", "success",
                Versions(p1, "script").back().version_id, "script 生成完成");
  p1.last_run_at = now_;

  // Project 2 is created a day after project 1's last step, at 29 hours past the back-dated start,
  // which is still 43 hours before the real now.
  now_ += 86400;
  Object second{{"project_name", "霸总的替身新娘"},
                {"user_inspiration", "落魄千金为救母亲的品牌，与冷面总裁签下一年契约婚姻"},
                {"episode_count", 4},
                {"hotspot", "契约婚姻"},
                {"scenes", Array{"顾氏集团大厦", "林家老宅"}},
                {"avoid_elements", Array{}}};
  (void)CreateProject(second);
  // projects_.rbegin() is the project just created, the same newest-first order ListProjects
  // relies on.
  now_ += 600;
  (void)Generate(projects_.rbegin()->second, "synopsis", std::nullopt, Object{});
  // The seed's generations went through UseQuota, so the counter is reset to leave the full quota
  // for real requests.
  quota_used_ = 0;  // the seed is yesterday's work
  // The clock returns to the real now after the back-dated seed steps.
  now_ = now;
}

// The clock is monotonic: an earlier value is ignored, so times recorded for versions and logs
// never go backwards.
void Store::SetNow(int64_t now) {
  std::lock_guard<std::mutex> g(mu_);
  now_ = std::max(now_, now);
}

// ---- Helpers -------------------------------------------------------------------------------

Store::Project* Store::FindProject(int64_t id) {
  // Returns a pointer into the map; it stays valid while the lock is held and no project is
  // erased.
  const auto it = projects_.find(id);
  return it == projects_.end() ? nullptr : &it->second;
}

// Uses the map's operator[], so asking for a stage with no versions yields an empty list rather
// than a failure.
std::vector<Store::StageVersion>& Store::Versions(Project& p, const std::string& stage) {
  return p.stages[stage];
}

// A linear search by version number, not by position; a stage's numbers are not assumed to match
// indices.
Store::StageVersion* Store::FindVersion(Project& p, const std::string& stage, int64_t number) {
  for (StageVersion& v : Versions(p, stage)) {
    if (v.number == number) return &v;
  }
  return nullptr;
}

// Numbers each new version as the last number plus one, so versions 1 and 2 are followed by 3, and
// stamps it with the store's clock.
Store::StageVersion& Store::AddVersion(Project& p, const std::string& stage, StageVersion v) {
  auto& list = Versions(p, stage);
  v.number = list.empty() ? 1 : list.back().number + 1;
  v.created_at = now_;
  // Every script version is its own generation run, with its own id (also a manual copy).
  if (stage == "script") v.version_id = next_version_id_++;
  list.push_back(std::move(v));
  // Every new version, generated or manual, becomes the stage's current version; only
  // RollbackVersion points current elsewhere.
  p.current[stage] = list.back().number;
  p.updated_at = now_;
  return list.back();
}

// Manual edits are always recorded as completed and tied to the version they were derived from.
Store::StageVersion& Store::AddManualVersion(Project& p, const std::string& stage, int64_t base,
                                             StageVersion v) {
  v.source = "manual";
  v.status = "completed";
  v.base_version = base;
  return AddVersion(p, stage, std::move(v));
}

// Returns a 429 reply when the quota is spent and nothing otherwise; callers return that reply as
// is, and each successful call uses one unit.
std::optional<Reply> Store::UseQuota() {
  if (quota_used_ >= kDailyGenerationQuota) return Reply::Fail(429, "今日生成额度已用完，请明天再试");
  ++quota_used_;
  return std::nullopt;
}

Reply Store::ProjectMissing(int64_t id) const {
  return Reply::Fail(404, "项目不存在: " + std::to_string(id));
}

Reply Store::VersionMissing(const std::string& stage, int64_t number) const {
  return Reply::Fail(404, stage + " 版本不存在: " + std::to_string(number));
}

// Derives status fields from the versions rather than storing them: current_versions maps each
// stage to its current number or null.
json::Object Store::ProjectSummary(const Project& p) const {
  Object current;
  for (const auto& stage : StageNames()) {
    const auto it = p.current.find(stage);
    current[stage] = it == p.current.end() ? Value(nullptr) : Value(it->second);
  }
  std::string status = "draft", status_text = "草稿", current_stage = "synopsis";
  // The last stage with a current version becomes current_stage; with versions only in synopsis,
  // as in the second seeded project, the result is "synopsis" and "in_progress".
  for (const auto& stage : StageNames()) {
    if (p.current.count(stage) != 0) {
      current_stage = stage;
      status = "in_progress";
      status_text = "创作中";
    }
  }
  // Completion depends only on the latest script version, not on the current one, so rolling
  // script back does not change it.
  if (const auto it = p.stages.find("script"); it != p.stages.end() && !it->second.empty() &&
                                               it->second.back().status == "completed") {
    status = "completed";
    status_text = "已完成";
  }
  return Object{{"project_id", p.id},
                {"project_name", p.name},
                {"user_inspiration", p.inspiration},
                {"episode_count", p.episode_count},
                {"hotspot", p.hotspot},
                {"tags", p.tags},
                {"status", status},
                {"status_text", status_text},
                {"current_stage", current_stage},
                {"current_versions", current},
                {"created_at", TimeText(p.created_at)},
                {"updated_at", TimeText(p.updated_at)}};
}

// The summary's count key depends on the stage: synopsis counts character_profiles, outline counts
// modules, and any other stage counts episodes.
json::Object Store::VersionSummary(const Project& p, const std::string& stage,
                                   const StageVersion& v) const {
  const auto cur = p.current.find(stage);
  Object out{{"version_number", v.number},
             {"status", v.status},
             {"source", v.source},
             {"base_version_number", OptI(v.base_version)},
             {"created_at", TimeText(v.created_at)},
             {"is_current", cur != p.current.end() && cur->second == v.number}};
  // Only script versions carry a version_id, so only they expose one.
  if (stage == "script") out["version_id"] = v.version_id;
  const char* parts = stage == "synopsis"  ? "character_profiles"
                      : stage == "outline" ? "modules"
                                           : "episodes";
  const char* count_key = stage == "synopsis"  ? "character_count"
                          : stage == "outline" ? "module_count"
                                               : "episode_count";
  const auto it = v.content.find(parts);
  // A missing or non-array parts list counts as zero rather than failing; the seeded synopsis with
  // three profiles gives character_count 3.
  out[count_key] = static_cast<int64_t>(it != v.content.end() && it->second.is_array()
                                            ? it->second.size()
                                            : 0);
  return out;
}

json::Object Store::VersionFull(const Project& p, const std::string& stage,
                                const StageVersion& v) const {
  // Content keys are written after the summary fields, so a content key with the same name as a
  // summary field replaces it.
  Object out = VersionSummary(p, stage, v);
  out["project_id"] = p.id;
  out["stage"] = stage;
  for (const auto& [k, val] : v.content) out[k] = val;
  return out;
}

// The task id is the text "task-" followed by the script version_id, the same id Generate hands
// back; status is always "running" because only generating versions are passed in.
json::Object Store::TaskOf(const Project& p, const StageVersion& v) const {
  return Object{{"task_id", "task-" + std::to_string(v.version_id)},
                {"project_id", p.id},
                {"project_name", p.name},
                {"stage", "script"},
                {"version_id", v.version_id},
                {"version_number", v.number},
                {"status", "running"},
                {"started_at", TimeText(v.created_at)}};
}

void Store::LogGeneration(const Project& p, const std::string& stage, const std::string& event,
                          const std::string& status, int64_t resource_id,
                          const std::string& message) {
  // Log ids are the position in the list plus one, so they run 1, 2, 3 in the order entries are
  // added; the user id is always 1.
  generation_logs_.push_back(Object{{"log_id", static_cast<int64_t>(generation_logs_.size() + 1)},
                                    {"created_at", now_},
                                    {"created_at_text", TimeText(now_)},
                                    {"user_id", 1},
                                    {"project_id", p.id},
                                    {"generation_type", stage},
                                    {"event_type", event},
                                    {"resource_type", stage + "_version"},
                                    {"resource_id", resource_id},
                                    {"status", status},
                                    {"message", message}});
}

void Store::LogAction(const std::string& action, const std::string& resource_type,
                      int64_t resource_id, const std::string& message) {
  // Action entries share the generation log's shape but always carry event_type "api.call" and
  // status "success".
  action_logs_.push_back(Object{{"log_id", static_cast<int64_t>(action_logs_.size() + 1)},
                                {"created_at", now_},
                                {"created_at_text", TimeText(now_)},
                                {"user_id", 1},
                                {"action_type", action},
                                {"event_type", "api.call"},
                                {"resource_type", resource_type},
                                {"resource_id", resource_id},
                                {"status", "success"},
                                {"message", message}});
}

// ---- Content generators --------------------------------------------------------------------

json::Object Store::MakeSynopsis(const Project& p, const json::Array& event_cards) const {
  // Builds the story text from project fields and the cast; optional parts are appended only when
  // present, so an empty hotspot, event card list or avoid list leaves no trace in the text.
  std::string outline = "《" + p.name + "》：" + p.inspiration + "。";
  if (!p.hotspot.empty()) outline += "紧扣「" + p.hotspot + "」热点，";
  outline += "全剧共 " + std::to_string(p.episode_count) + " 集，" + NameOf(p.cast, 0, "主角") +
             "与" + NameOf(p.cast, 1, "搭档") + "携手对抗" + NameOf(p.cast, 2, "对手") +
             "，每集结尾留下悬念钩子。";
  // Event cards come from the request and are joined in the order given; only string cards survive
  // TextList.
  if (!event_cards.empty()) outline += "关键事件顺序：" + Join(event_cards, " → ") + "。";
  if (!p.avoid_elements.empty()) outline += "规避元素：" + Join(p.avoid_elements, "、") + "。";
  return Object{{"story_outline", outline},
                {"character_profiles", p.cast},
                {"scenes", p.scenes},
                {"event_card_sequence", event_cards}};
}

// A zero or negative episode count is treated as one episode, and there are never more modules
// than episodes and never more than three.
json::Object Store::MakeOutline(const Project& p, const json::Object& synopsis) const {
  const int64_t episodes = std::max<int64_t>(1, p.episode_count);
  const int64_t modules = std::min<int64_t>(3, episodes);
  Array list;
  int64_t first = 1;
  for (int64_t m = 1; m <= modules; ++m) {
    // Episodes are split as evenly as possible with earlier modules taking the remainder: 6
    // episodes give 2, 2, 2; 4 episodes give 4/3 = 1 each plus the remainder 4 % 3 = 1 going to
    // module 1, so 2, 1, 1 covering episodes 1-2, 3 and 4.
    const int64_t count = episodes / modules + (m <= episodes % modules ? 1 : 0);
    const int64_t last = first + count - 1;
    list.push_back(Object{
        {"module_num", m},
        {"episode_count", count},
        {"key_conflict", kModuleConflicts[(m - 1) % 3]},
        {"content", "第 " + std::to_string(first) + "-" + std::to_string(last) + " 集：" +
                        NameOf(p.cast, 0, "主角") + "面对" + kModuleConflicts[(m - 1) % 3] +
                        "，局势层层升级。"},
        {"assigned_events",
         Array{"事件 " + std::to_string(m) + "-1：意外线索", "事件 " + std::to_string(m) +
                                                                  "-2：正面交锋"}},
        {"ending_hook", m == modules ? "大结局：尘埃落定，却留下续集伏笔"
                                     : "悬念：" + NameOf(p.cast, 2, "对手") + "的真实目的浮出水面"}});
    // Episode ranges are contiguous: each module starts right after the previous one's last
    // episode.
    first = last + 1;
  }
  (void)synopsis;
  return Object{{"modules", list}};
}

// Walks the project's episodes in order and assigns each to a module by filling modules in turn
// using the episode_count each outline module declares.
json::Object Store::MakeDetail(const Project& p, const json::Object& outline) const {
  Array episodes;
  int64_t module = 1, in_module = 0, module_size = 1;
  const auto mods = outline.find("modules");
  // A module size comes from the outline module with the matching module_num; when the outline has
  // no modules list or no such module, the project's whole episode count is used, so every
  // remaining episode lands in that module.
  const auto module_size_of = [&](int64_t m) -> int64_t {
    if (mods == outline.end() || !mods->second.is_array()) return p.episode_count;
    for (const Value& mv : mods->second) {
      if (IntOf(mv.value("module_num", Value(0))) == m) {
        return IntOf(mv.value("episode_count", Value(1))).value_or(1);
      }
    }
    return p.episode_count;
  };
  module_size = module_size_of(module);
  for (int64_t e = 1; e <= p.episode_count; ++e) {
    // With module sizes 2, 1, 1 and four episodes, episodes 1 and 2 go to module 1, episode 3 to
    // module 2 and episode 4 to module 3.
    if (in_module >= module_size) {
      ++module;
      in_module = 0;
      module_size = module_size_of(module);
    }
    ++in_module;
    const std::string title = std::string("第") + std::to_string(e) + "集 " + kEpisodeTitles[(e - 1) % 8];
    // Scenes cycle by (episode - 1) % scene count, so with two scenes episodes 1, 2, 3 use scenes
    // 1, 2, 1; the get<std::string> holds because TextList kept only strings.
    const std::string scene =
        p.scenes.empty() ? std::string("主场景")
                         : p.scenes[static_cast<size_t>(e - 1) % p.scenes.size()].get<std::string>();
    episodes.push_back(Object{
        {"episode_number", e},
        {"title", title},
        {"module_num", module},
        {"summary", NameOf(p.cast, 0, "主角") + "在" + scene + "发现新的线索，与" +
                        NameOf(p.cast, 2, "对手") + "正面交锋。"},
        {"scenes", Array{scene}},
        {"ending_hook", e == p.episode_count ? "真相大白" : "一封神秘来信打破平静"}});
  }
  return Object{{"episodes", episodes}};
}

// Produces one script episode per detail episode, keeping each episode's number and title and
// filling in a fixed dialogue template.
json::Object Store::MakeScript(const Project& p, const json::Object& detail,
                               std::optional<double> minutes) const {
  Array episodes;
  const auto eps = detail.find("episodes");
  if (eps != detail.end() && eps->second.is_array()) {
    for (const Value& ep : eps->second) {
      // Uses the detail episode's first scene when it is a string, otherwise a fixed default, so
      // manually edited episodes with odd scene data still produce a script.
      const std::string scene = ep.contains("scenes") && ep["scenes"].is_array() &&
                                        !ep["scenes"].empty() && ep["scenes"][0].is_string()
                                    ? ep["scenes"][0].get<std::string>()
                                    : std::string("主场景");
      // A missing episode_number becomes 0 and a missing title an empty string.
      episodes.push_back(Object{
          {"episode_number", ep.value("episode_number", Value(0))},
          {"title", ep.value("title", Value(""))},
          {"duration_minutes", minutes ? Value(*minutes) : Value(2)},
          {"content", "【" + scene + "·日·内】\n" + NameOf(p.cast, 0, "主角") + "：（压低声音）" +
                          "这件事，没有表面上那么简单。\n" + NameOf(p.cast, 1, "搭档") +
                          "：你打算怎么做？\n" + NameOf(p.cast, 0, "主角") +
                          "：先把账本找出来。\n（镜头推近，门外传来脚步声）"}});
    }
  }
  return Object{{"episodes", episodes}};
}

// Shared by the generate endpoints, PipelineRun and the seed; callers hold the lock, and stage
// must be one of the four names because any other name is handled as script.
Reply Store::Generate(Project& p, const std::string& stage, std::optional<int64_t> base,
                      const json::Value& body) {
  StageVersion v;
  v.source = "generated";
  v.status = "completed";
  if (stage == "synopsis") {
    // For synopsis the quota is the only check; the event cards and avoid list come from the
    // request body.
    if (auto q = UseQuota()) return *q;
    v.content = MakeSynopsis(p, TextList(body, "event_card_sequence"));
    // The request's avoid list is stored in the version only when non-empty; the project's own
    // avoid list is already in the story text.
    if (const Array avoid = TextList(body, "avoid_elements"); !avoid.empty()) {
      v.content["avoid_elements"] = avoid;
    }
  } else {
    // Maps each stage to the stage it is built from: outline from synopsis, detail from outline,
    // script from detail.
    const std::string& from = stage == "outline" ? StageNames()[0]
                              : stage == "detail" ? StageNames()[1]
                                                  : StageNames()[2];
    // A stage cannot be generated before its source stage has any version, which gives 409.
    if (Versions(p, from).empty()) return Reply::Fail(409, "请先生成 " + from);
    // Without an explicit base the source stage's current version is used; it is present because
    // the source list is non-empty and AddVersion always sets current.
    const int64_t base_number = base.value_or(p.current[from]);
    const StageVersion* b = FindVersion(p, from, base_number);
    if (b == nullptr) return VersionMissing(from, base_number);
    // The quota is taken only after the source version is found, so a missing base does not use up
    // generation quota.
    if (auto q = UseQuota()) return *q;
    v.base_version = base_number;
    if (stage == "outline") {
      v.content = MakeOutline(p, b->content);
    } else if (stage == "detail") {
      v.content = MakeDetail(p, b->content);
      // The event card version number is recorded as given, or as null when the body has none or
      // it is not an integer.
      v.content["event_card_version_number"] = OptI(IntMember(body, "event_card_version_number"));
    } else {
      std::optional<double> minutes;
      if (const Value* m = Member(body, "episode_duration_minutes"); m && m->is_number()) {
        minutes = m->get<double>();
      }
      v.content = MakeScript(p, b->content, minutes);
      // Script versions start in "generating" and stay there until stopped or, in the seed, marked
      // completed; outline and detail finish at once.
      v.status = "generating";
    }
  }
  StageVersion& added = AddVersion(p, stage, std::move(v));
  // Script log entries refer to the version_id, other stages to the version number, matching the
  // ids each stage exposes.
  const int64_t resource = stage == "script" ? added.version_id : added.number;
  LogGeneration(p, stage, stage == "script" ? "generation.started" : "generation.completed",
                stage == "script" ? "running" : "success", resource,
                stage + (stage == "script" ? " 开始生成" : " 生成完成"));
  Object data{{"project_id", p.id},
              {"stage", stage},
              {"version_number", added.number},
              {"base_version_number", OptI(added.base_version)},
              {"status", added.status}};
  if (stage == "script") {
    data["version_id"] = added.version_id;
    data["task_id"] = "task-" + std::to_string(added.version_id);
  }
  return Reply{200, data, stage + " 版本 " + std::to_string(added.number) + " 已生成"};
}

// ---- Reads ---------------------------------------------------------------------------------

Reply Store::SystemOverview() {
  std::lock_guard<std::mutex> g(mu_);
  int64_t versions = 0, active = 0;
  for (auto& [id, p] : projects_) {
    for (auto& [stage, list] : p.stages) {
      versions += static_cast<int64_t>(list.size());
      for (const StageVersion& v : list) active += v.status == "generating" ? 1 : 0;
    }
  }
  return Reply::Ok(Object{
      {"service", "Plotra 开发替身服务"},
      {"version", "dev"},
      {"project_count", static_cast<int64_t>(projects_.size())},
      {"version_count", versions},
      {"active_task_count", active},
      {"stages", Array{"synopsis", "outline", "detail", "script"}},
      {"quota", Object{{"limit", kDailyGenerationQuota},
                       {"used", quota_used_},
                       {"remaining", kDailyGenerationQuota - quota_used_}}},
      {"notice", "本服务仅供本地开发与演示使用，数据保存在内存中，重启后丢失。"}});
}

// Out-of-range paging is corrected rather than rejected: page below 1 becomes 1, page_size below 1
// becomes 10, and page_size is capped at 100.
Reply Store::ListProjects(int64_t page, int64_t page_size, const std::string& search) {
  std::lock_guard<std::mutex> g(mu_);
  if (page < 1) page = 1;
  if (page_size < 1) page_size = 10;
  page_size = std::min<int64_t>(page_size, 100);
  Array matched;
  // Newest first: a project just created is on the first page.
  for (auto it = projects_.rbegin(); it != projects_.rend(); ++it) {
    const Project& p = it->second;
    // The search is a plain byte substring match on name or inspiration; an empty search matches
    // every project.
    if (!search.empty() && p.name.find(search) == std::string::npos &&
        p.inspiration.find(search) == std::string::npos) {
      continue;
    }
    matched.push_back(ProjectSummary(p));
  }
  Array items;
  const int64_t total = static_cast<int64_t>(matched.size());
  // Page p of size s takes matched indices (p-1)*s up to p*s-1, so page 2 of size 10 gives items
  // 10 to 19; a page past the end gives an empty list with the true total.
  for (int64_t i = (page - 1) * page_size; i < total && i < page * page_size; ++i) {
    items.push_back(matched[static_cast<size_t>(i)]);
  }
  return Reply::Ok(Object{{"items", items},
                          {"total", total},
                          {"page", page},
                          {"page_size", page_size},
                          {"search", search}});
}

Reply Store::ProjectStatus(int64_t project) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  return Reply::Ok(ProjectSummary(*p));
}

Reply Store::PipelineStatus(int64_t project) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  Array steps;
  int completed = 0;
  bool running = false;
  std::string current_stage;
  for (const auto& stage : StageNames()) {
    const auto& list = Versions(*p, stage);
    std::string status = "pending";
    // A step's status follows only the latest version: "generating" reads as running, and any
    // other status, including "stopped", reads as completed.
    if (!list.empty()) status = list.back().status == "generating" ? "running" : "completed";
    if (status == "completed") ++completed;
    if (status == "running") running = true;
    // The current stage is the first stage not completed in pipeline order.
    if (current_stage.empty() && status != "completed") current_stage = stage;
    steps.push_back(Object{{"stage", stage},
                           {"status", status},
                           {"latest_version", list.empty() ? Value(nullptr) : I(list.back().number)},
                           {"current_version", p->current.count(stage) ? I(p->current[stage])
                                                                        : Value(nullptr)}});
  }
  // Running wins over everything else; otherwise all four stages completed reads as completed,
  // none as idle, and any mix as partial.
  const std::string overall = running          ? "running"
                              : completed == 4 ? "completed"
                              : completed == 0 ? "idle"
                                               : "partial";
  return Reply::Ok(Object{{"project_id", p->id},
                          {"status", overall},
                          {"current_stage", current_stage.empty() ? "script" : current_stage},
                          {"steps", steps},
                          {"last_run_at", p->last_run_at ? Value(TimeText(*p->last_run_at))
                                                         : Value(nullptr)}});
}

// Returns every stage's version list under the stage's name, an empty list for stages with no
// versions.
Reply Store::ProjectVersions(int64_t project) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  Object out{{"project_id", p->id}};
  for (const auto& stage : StageNames()) {
    Array list;
    for (const StageVersion& v : Versions(*p, stage)) list.push_back(VersionSummary(*p, stage, v));
    out[stage] = list;
  }
  return Reply::Ok(out);
}

// Compares two versions of one stage key by key over the union of both contents; a key missing on
// one side is compared as null.
Reply Store::VersionDiff(int64_t project, const std::string& stage, int64_t from, int64_t to) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  if (!IsStage(stage)) return Reply::Fail(400, "未知阶段: " + stage);
  const StageVersion* a = FindVersion(*p, stage, from);
  if (a == nullptr) return VersionMissing(stage, from);
  const StageVersion* b = FindVersion(*p, stage, to);
  if (b == nullptr) return VersionMissing(stage, to);
  Array changes;
  Object keys;
  for (const auto& [k, v] : a->content) keys[k] = true;
  for (const auto& [k, v] : b->content) keys[k] = true;
  for (const auto& [key, unused] : keys) {
    const auto ia = a->content.find(key);
    const auto ib = b->content.find(key);
    const Value va = ia == a->content.end() ? Value(nullptr) : ia->second;
    const Value vb = ib == b->content.end() ? Value(nullptr) : ib->second;
    if (va == vb) continue;
    // When both sides hold arrays they are compared element by element, so each differing episode
    // or module is its own change, e.g. "episodes[2]".
    if (va.is_array() && vb.is_array()) {
      for (size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
        // A shorter array is padded with null, so with 2 episodes against 3 the third reads as
        // "added", and with 3 against 2 as "removed".
        const Value ea = i < va.size() ? va[i] : Value(nullptr);
        const Value eb = i < vb.size() ? vb[i] : Value(nullptr);
        if (ea == eb) continue;
        changes.push_back(Object{{"field", key + "[" + std::to_string(i) + "]"},
                                 {"type", ea.is_null() ? "added" : eb.is_null() ? "removed"
                                                                                : "modified"},
                                 {"from", ea},
                                 {"to", eb}});
      }
    } else {
      // A key missing from the older version counts as added, missing from the newer as removed;
      // any other difference, including a type change, as modified.
      changes.push_back(Object{{"field", key},
                               {"type", va.is_null() ? "added" : vb.is_null() ? "removed"
                                                                              : "modified"},
                               {"from", va},
                               {"to", vb}});
    }
  }
  // Comparing a version with itself gives zero changes and the "same content" summary.
  const int64_t n = static_cast<int64_t>(changes.size());
  return Reply::Ok(Object{{"project_id", p->id},
                          {"stage", stage},
                          {"from_version", from},
                          {"to_version", to},
                          {"change_count", n},
                          {"summary", n == 0 ? std::string("两个版本内容相同")
                                             : "共 " + std::to_string(n) + " 处差异"},
                          {"changes", changes}});
}

// Takes each stage's current version in full, or null for a stage with no current version, along
// with the project summary and the store's time.
Reply Store::ProjectSnapshot(int64_t project) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  Object out{{"project", ProjectSummary(*p)}, {"taken_at", TimeText(now_)}};
  for (const auto& stage : StageNames()) {
    const auto cur = p->current.find(stage);
    const StageVersion* v = cur == p->current.end() ? nullptr : FindVersion(*p, stage, cur->second);
    out[stage] = v == nullptr ? Value(nullptr) : Value(VersionFull(*p, stage, *v));
  }
  return Reply::Ok(out);
}

Reply Store::ListVersions(int64_t project, const std::string& stage) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  Array list;
  // The stage name is not checked here, so an unknown stage gives an empty list and a null
  // current_version.
  for (const StageVersion& v : Versions(*p, stage)) list.push_back(VersionSummary(*p, stage, v));
  return Reply::Ok(Object{{"project_id", p->id},
                          {"stage", stage},
                          {"current_version", p->current.count(stage) ? I(p->current[stage])
                                                                       : Value(nullptr)},
                          {"total", static_cast<int64_t>(list.size())},
                          {"versions", list}});
}

Reply Store::Version(int64_t project, const std::string& stage, int64_t number,
                     std::optional<int64_t> page, std::optional<int64_t> page_size) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Store::StageVersion* v = FindVersion(*p, stage, number);
  if (v == nullptr) return VersionMissing(stage, number);
  Object out = VersionFull(*p, stage, *v);
  // Long stages page their episodes when asked to; without paging everything comes back.
  if ((page || page_size) && out.count("episodes") && out["episodes"].is_array()) {
    // With 25 episodes, page 2 and size 10 returns episodes at positions 10 to 19 with total 25;
    // page defaults to 1, size to 10, and size is clamped to 1..100.
    const int64_t pg = std::max<int64_t>(1, page.value_or(1));
    const int64_t size = std::clamp<int64_t>(page_size.value_or(10), 1, 100);
    const Array all = out["episodes"].get<Array>();
    Array slice;
    for (int64_t i = (pg - 1) * size; i < static_cast<int64_t>(all.size()) && i < pg * size; ++i) {
      slice.push_back(all[static_cast<size_t>(i)]);
    }
    out["episodes"] = slice;
    out["page"] = pg;
    out["page_size"] = size;
    out["total"] = static_cast<int64_t>(all.size());
  }
  return Reply::Ok(out);
}

namespace {

// Where each stage keeps its parts, what one part is called, and the key that numbers it
// (characters are numbered by their position).
struct PartKind {
  const char* list;
  const char* noun;
  const char* number_key;  // nullptr: by position, from 1
};

// Any stage other than synopsis and outline maps to the episodes list, so detail and script share
// one rule.
PartKind PartsOf(const std::string& stage) {
  if (stage == "synopsis") return {"character_profiles", "角色", nullptr};
  if (stage == "outline") return {"modules", "模块", "module_num"};
  return {"episodes", "剧集", "episode_number"};
}

}  // namespace

Reply Store::PartCount(int64_t project, const std::string& stage, int64_t number) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Store::StageVersion* v = FindVersion(*p, stage, number);
  if (v == nullptr) return VersionMissing(stage, number);
  const PartKind kind = PartsOf(stage);
  const auto it = v->content.find(kind.list);
  // A missing or non-array parts list counts as zero parts rather than failing.
  const int64_t count =
      it != v->content.end() && it->second.is_array() ? static_cast<int64_t>(it->second.size()) : 0;
  return Reply::Ok(Object{{"project_id", p->id},
                          {"stage", stage},
                          {"version_number", number},
                          {"count", count}});
}

Reply Store::Part(int64_t project, const std::string& stage, int64_t number, int64_t part) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Store::StageVersion* v = FindVersion(*p, stage, number);
  if (v == nullptr) return VersionMissing(stage, number);
  const PartKind kind = PartsOf(stage);
  const auto it = v->content.find(kind.list);
  if (it != v->content.end() && it->second.is_array()) {
    const Array& list = it->second.get_ref<const Array&>();
    for (size_t i = 0; i < list.size(); ++i) {
      // Synopsis characters are matched by position counted from 1; other parts by their own
      // number field, so a module whose module_num is missing or not an integer never matches.
      const bool hit = kind.number_key == nullptr
                           ? static_cast<int64_t>(i) + 1 == part
                           : list[i].is_object() && IntOf(list[i].value(kind.number_key, Value(0))) == part;
      if (!hit) continue;
      Object out{{"project_id", p->id}, {"stage", stage}, {"version_number", number}};
      // Characters have no number field of their own, so their position is added to the answer.
      if (kind.number_key == nullptr) out["character_order"] = part;
      if (list[i].is_object()) {
        // A part's own fields are written last and replace identifying fields of the same name.
        for (const auto& [k, val] : list[i].items()) out[k] = val;
      }
      return Reply::Ok(out);
    }
  }
  return Reply::Fail(404, std::string(kind.noun) + "不存在: " + std::to_string(part));
}

// Reports the generation counters shared with UseQuota; the project figures are the fixed limit
// and the current project count.
Reply Store::CurrentQuotas() {
  std::lock_guard<std::mutex> g(mu_);
  return Reply::Ok(Object{{"plan", "开发版"},
                          {"period", "daily"},
                          {"generation_limit", kDailyGenerationQuota},
                          {"generation_used", quota_used_},
                          {"generation_remaining", kDailyGenerationQuota - quota_used_},
                          {"project_limit", 50},
                          {"project_count", static_cast<int64_t>(projects_.size())}});
}

Reply Store::ActiveGenerationTasks() {
  std::lock_guard<std::mutex> g(mu_);
  Array tasks;
  for (auto& [id, p] : projects_) {
    // Only script versions can be in "generating", so only script lists are scanned.
    for (const StageVersion& v : Versions(p, "script")) {
      if (v.status == "generating") tasks.push_back(TaskOf(p, v));
    }
  }
  const int64_t total = static_cast<int64_t>(tasks.size());
  return Reply::Ok(Object{{"tasks", tasks}, {"total", total}});
}

// Shared by both log reads: entries are taken newest first, filtered, then paged with page at
// least 1 and size clamped to 1..100.
Reply Store::Logs(const std::vector<json::Object>& logs, const LogQuery& q) const {
  const int64_t page = std::max<int64_t>(1, q.page);
  const int64_t size = std::clamp<int64_t>(q.page_size, 1, 100);
  Array matched;
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    const Object& e = *it;
    // Every entry made by LogGeneration and LogAction has created_at and user_id, so these lookups
    // find them.
    const int64_t at = e.at("created_at").get<int64_t>();
    // The time window is inclusive at both ends and each bound is optional.
    if (q.start_time && at < *q.start_time) continue;
    if (q.end_time && at > *q.end_time) continue;
    if (q.user_id && e.at("user_id").get<int64_t>() != *q.user_id) continue;
    bool ok = true;
    // Each match pair must equal a string field exactly; an entry missing the field or holding a
    // non-string there is left out.
    for (const auto& [key, want] : q.match) {
      const auto f = e.find(key);
      if (f == e.end() || !f->second.is_string() || f->second.get<std::string>() != want) ok = false;
    }
    if (ok) matched.push_back(e);
  }
  Array items;
  const int64_t total = static_cast<int64_t>(matched.size());
  for (int64_t i = (page - 1) * size; i < total && i < page * size; ++i) {
    items.push_back(matched[static_cast<size_t>(i)]);
  }
  return Reply::Ok(Object{{"items", items}, {"total", total}, {"page", page}, {"page_size", size}});
}

Reply Store::GenerationLogs(const LogQuery& q) {
  std::lock_guard<std::mutex> g(mu_);
  return Logs(generation_logs_, q);
}

Reply Store::ActionLogs(const LogQuery& q) {
  std::lock_guard<std::mutex> g(mu_);
  return Logs(action_logs_, q);
}

// ---- Writes --------------------------------------------------------------------------------

Reply Store::CreateProject(const json::Value& body) {
  // Name and inspiration are trimmed, so whitespace-only values count as empty and are rejected.
  std::lock_guard<std::mutex> g(mu_);
  const std::string name(TrimSpace(TextMember(body, "project_name")));
  if (name.empty()) return Reply::Fail(400, "project_name 不能为空");
  const std::string inspiration(TrimSpace(TextMember(body, "user_inspiration")));
  if (inspiration.empty()) return Reply::Fail(400, "user_inspiration 不能为空");
  const auto episodes = IntMember(body, "episode_count");
  // episode_count must be an integer from 1 to 200; 2.5, "6" or 0 are all rejected with 400.
  if (!episodes || *episodes < 1 || *episodes > 200) {
    return Reply::Fail(400, "episode_count 必须是 1 到 200 之间的整数");
  }
  Project p;
  // Ids come from a counter and are never reused, so newer projects have higher ids, which the
  // newest-first listing relies on.
  p.id = next_project_id_++;
  p.name = name;
  p.inspiration = inspiration;
  p.episode_count = *episodes;
  p.hotspot = TextMember(body, "hotspot");
  p.scenes = TextList(body, "scenes");
  p.avoid_elements = TextList(body, "avoid_elements");
  // Every project starts with the same default cast; only the seed replaces it.
  p.cast = CityCast();
  p.created_at = p.updated_at = now_;
  const int64_t id = p.id;
  projects_[id] = std::move(p);
  LogAction("project.create", "project", id, "创建项目《" + name + "》");
  // projects_[id] refers to the entry just moved in, so the summary reflects the stored project.
  return Reply{200, ProjectSummary(projects_[id]), "项目已创建"};
}

Reply Store::SelectProjectTags(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Value* tags = Member(body, "selected_tags");
  // Only a JSON array is accepted; non-object items are dropped rather than rejected, and an empty
  // array clears all tags.
  if (tags == nullptr || !tags->is_array()) return Reply::Fail(400, "selected_tags 必须是数组");
  Array kept;
  for (const Value& t : *tags) {
    if (t.is_object()) kept.push_back(t);
  }
  p->tags = kept;
  p->updated_at = now_;
  LogAction("project.tags", "project", p->id, "更新项目标签");
  return Reply{200, Object{{"project_id", p->id}, {"tags", kept}}, "标签已更新"};
}

// Runs either one named stage or all four in pipeline order, each through Generate with an empty
// body, so generated synopses here get no event cards.
Reply Store::PipelineRun(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  std::vector<std::string> stages = StageNames();
  if (const Value* s = Member(body, "stage")) {
    // A stage value that is not a string becomes an empty name and fails the stage check with 400.
    const std::string stage = s->is_string() ? s->get<std::string>() : std::string();
    if (!IsStage(stage)) return Reply::Fail(400, "未知阶段: " + stage);
    stages = {stage};
  }
  Array runs;
  for (const std::string& stage : stages) {
    std::optional<int64_t> base;
    // Only script takes an explicit base, from detail_version_number; other stages build on the
    // current version of their source stage.
    if (stage == "script") base = IntMember(body, "detail_version_number");
    Reply r = Generate(*p, stage, base, Object{});
    // The first failing stage's reply is returned as is; versions made by earlier stages in the
    // same run are kept, and last_run_at is not updated.
    if (r.status != 200) return r;
    runs.push_back(r.data);
  }
  p->last_run_at = now_;
  LogAction("pipeline.run", "project", p->id,
            stages.size() == 1 ? "运行流水线阶段 " + stages[0] : std::string("运行完整流水线"));
  return Reply{200,
               Object{{"project_id", p->id},
                      {"status", stages.back() == "script" ? "running" : "completed"},
                      {"runs", runs}},
               "流水线已启动"};
}

// Moves the stage's current pointer to an existing version without creating a version;
// previous_version is null when the stage had no current version.
Reply Store::RollbackVersion(int64_t project, const std::string& stage, int64_t number) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  if (!IsStage(stage)) return Reply::Fail(400, "未知阶段: " + stage);
  if (FindVersion(*p, stage, number) == nullptr) return VersionMissing(stage, number);
  const auto prev = p->current.find(stage);
  const Value previous = prev == p->current.end() ? Value(nullptr) : Value(prev->second);
  p->current[stage] = number;
  p->updated_at = now_;
  LogAction("version.rollback", stage + "_version", number,
            stage + " 回滚到版本 " + std::to_string(number));
  return Reply{200,
               Object{{"project_id", p->id},
                      {"stage", stage},
                      {"current_version", number},
                      {"previous_version", previous}},
               "已回滚"};
}

Reply Store::GenerateSynopsis(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  return Generate(*p, "synopsis", std::nullopt, body);
}

// Without base_synopsis, Generate builds on the current synopsis.
Reply Store::GenerateOutline(int64_t project, std::optional<int64_t> base_synopsis) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  return Generate(*p, "outline", base_synopsis, Object{});
}

Reply Store::GenerateDetail(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  // A missing or non-integer base_outline_version_number means the current outline is used.
  return Generate(*p, "detail", IntMember(body, "base_outline_version_number"), body);
}

Reply Store::GenerateScript(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  // Unlike PipelineRun, this endpoint requires an explicit detail version number and rejects a
  // missing one with 400.
  const auto detail = IntMember(body, "detail_version_number");
  if (!detail) return Reply::Fail(400, "detail_version_number 必须为整数");
  return Generate(*p, "script", detail, body);
}

Reply Store::ManualSynopsis(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const auto base = IntMember(body, "base_version_number");
  if (!base) return Reply::Fail(400, "base_version_number 必须为整数");
  const Store::StageVersion* b = FindVersion(*p, "synopsis", *base);
  if (b == nullptr) return VersionMissing("synopsis", *base);
  const Value* profiles = Member(body, "character_profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->empty()) {
    return Reply::Fail(400, "character_profiles 至少包含一个角色");
  }
  // Starts from a copy of the base version, so content keys not replaced below, such as
  // event_card_sequence, carry over unchanged.
  Store::StageVersion v = *b;
  // A missing story_outline becomes an empty string, and missing scenes an empty list, rather than
  // keeping the base's values.
  v.content["story_outline"] = TextMember(body, "story_outline");
  v.content["character_profiles"] = *profiles;
  v.content["scenes"] = TextList(body, "scenes");
  Store::StageVersion& added = AddManualVersion(*p, "synopsis", *base, std::move(v));
  LogAction("manual.synopsis", "synopsis_version", added.number, "手工提交 synopsis");
  return Reply{200, VersionSummary(*p, "synopsis", added), "synopsis 已保存为新版本"};
}

Reply Store::ManualOutline(int64_t project, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const auto base = IntMember(body, "base_version_number");
  if (!base) return Reply::Fail(400, "base_version_number 必须为整数");
  const Store::StageVersion* b = FindVersion(*p, "outline", *base);
  if (b == nullptr) return VersionMissing("outline", *base);
  const Value* modules = Member(body, "story_outline_modules");
  if (modules == nullptr || !modules->is_array() || modules->empty()) {
    return Reply::Fail(400, "story_outline_modules 不能为空");
  }
  Array list;
  // Modules must all be objects; a single non-object rejects the whole submission before any
  // version is added.
  for (const Value& m : *modules) {
    if (!m.is_object()) return Reply::Fail(400, "story_outline_modules 的每一项都必须是对象");
    Value copy = m;
    // A module without an integer module_num is numbered by its position, so the third module
    // without one becomes module 3; an explicit number is kept even if it repeats another.
    if (!IntOf(copy.value("module_num", Value(nullptr)))) {
      copy["module_num"] = static_cast<int64_t>(list.size() + 1);
    }
    list.push_back(copy);
  }
  Store::StageVersion v = *b;
  v.content["modules"] = list;
  Store::StageVersion& added = AddManualVersion(*p, "outline", *base, std::move(v));
  LogAction("manual.outline", "outline_version", added.number, "手工提交 outline");
  return Reply{200, VersionSummary(*p, "outline", added), "outline 已保存为新版本"};
}

namespace {

// Only these module fields can be patched; module_num is not among them, so a patch cannot
// renumber a module.
constexpr const char* kModulePatchKeys[] = {"episode_count", "key_conflict", "content",
                                            "assigned_events", "ending_hook"};

// Applies one module patch to the module numbered `num` in `modules`; false when there is none.
bool PatchModule(Array& modules, int64_t num, const Value& patch) {
  // Only the first module with the matching number is patched; a patch value of null is skipped
  // because Member treats null as absent.
  for (Value& m : modules) {
    if (!m.is_object() || IntOf(m.value("module_num", Value(0))) != num) continue;
    for (const char* key : kModulePatchKeys) {
      if (const Value* v = Member(patch, key)) m[key] = *v;
    }
    return true;
  }
  return false;
}

}  // namespace

Reply Store::ManualOutlineModule(int64_t project, int64_t base, int64_t module,
                                 const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Store::StageVersion* b = FindVersion(*p, "outline", base);
  if (b == nullptr) return VersionMissing("outline", base);
  Store::StageVersion v = *b;
  // A base without a modules array patches an empty list and so always fails with 404.
  Array modules = v.content["modules"].is_array() ? v.content["modules"].get<Array>() : Array{};
  if (!PatchModule(modules, module, body)) {
    return Reply::Fail(404, "模块不存在: " + std::to_string(module));
  }
  v.content["modules"] = modules;
  Store::StageVersion& added = AddManualVersion(*p, "outline", base, std::move(v));
  LogAction("manual.outline_module", "outline_version", added.number,
            "手工编辑 outline 模块 " + std::to_string(module));
  Object data = VersionSummary(*p, "outline", added);
  data["module_num"] = module;
  return Reply{200, data, "模块已更新"};
}

// Applies several module patches to one copy of the base and saves a single new version; any bad
// patch returns before anything is added, so either all apply or none.
Reply Store::ManualOutlineModules(int64_t project, int64_t base, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Store::StageVersion* b = FindVersion(*p, "outline", base);
  if (b == nullptr) return VersionMissing("outline", base);
  const Value* patches = Member(body, "modules");
  if (patches == nullptr || !patches->is_array() || patches->empty()) {
    return Reply::Fail(400, "modules 不能为空");
  }
  Store::StageVersion v = *b;
  Array modules = v.content["modules"].is_array() ? v.content["modules"].get<Array>() : Array{};
  Array touched;
  for (const Value& patch : *patches) {
    const auto num = IntMember(patch, "module_num");
    // Each patch must carry a positive integer module_num; later patches to the same module
    // overwrite fields set by earlier ones.
    if (!num || *num < 1) return Reply::Fail(400, "module_num 必须为正整数");
    if (!PatchModule(modules, *num, patch)) {
      return Reply::Fail(404, "模块不存在: " + std::to_string(*num));
    }
    // The updated list echoes each patch's number in request order, repeats included.
    touched.push_back(*num);
  }
  v.content["modules"] = modules;
  Store::StageVersion& added = AddManualVersion(*p, "outline", base, std::move(v));
  LogAction("manual.outline_modules", "outline_version", added.number, "批量编辑 outline 模块");
  Object data = VersionSummary(*p, "outline", added);
  data["updated_modules"] = touched;
  return Reply{200, data, "模块已批量更新"};
}

// Puts one whole episode into a copy of the base's episodes: an existing episode with that number
// is replaced, otherwise the episode is added.
Reply Store::ManualEpisode(int64_t project, const std::string& stage, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const auto base = IntMember(body, "base_version_number");
  if (!base) return Reply::Fail(400, "base_version_number 必须为整数");
  const Store::StageVersion* b = FindVersion(*p, stage, *base);
  if (b == nullptr) return VersionMissing(stage, *base);
  const Value* episode = Member(body, "episode");
  if (episode == nullptr || !episode->is_object()) return Reply::Fail(400, "episode 必须是对象");
  // The episode number is checked and then written back as an integer, so 3.0 in the request is
  // stored as 3.
  const auto number = IntMember(*episode, "episode_number");
  if (!number || *number < 1) return Reply::Fail(400, "episode.episode_number 必须为正整数");
  Store::StageVersion v = *b;
  Array episodes = v.content["episodes"].is_array() ? v.content["episodes"].get<Array>() : Array{};
  Value copy = *episode;
  copy["episode_number"] = *number;
  bool replaced = false;
  // The loop does not stop at the first match, so every episode carrying that number is replaced.
  for (Value& e : episodes) {
    if (e.is_object() && IntOf(e.value("episode_number", Value(0))) == *number) {
      e = copy;
      replaced = true;
    }
  }
  if (!replaced) {
    episodes.push_back(copy);
    // A new episode is inserted in number order; episodes whose number is missing or not an
    // integer sort as 0, ahead of the rest.
    std::sort(episodes.begin(), episodes.end(), [](const Value& a, const Value& b) {
      return IntOf(a.value("episode_number", Value(0))).value_or(0) <
             IntOf(b.value("episode_number", Value(0))).value_or(0);
    });
  }
  v.content["episodes"] = episodes;
  Store::StageVersion& added = AddManualVersion(*p, stage, *base, std::move(v));
  LogAction("manual." + stage, stage + "_version", added.number, "手工提交 " + stage);
  Object data = VersionSummary(*p, stage, added);
  data["episode_number"] = *number;
  return Reply{200, data, stage + " 已保存为新版本"};
}

// Unlike ManualEpisode, this merges the patch into the existing episode, so fields the patch
// leaves out keep their old values, and a missing episode is 404 rather than added.
Reply Store::ManualEpisodeAt(int64_t project, const std::string& stage, int64_t base,
                             int64_t episode, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  Project* p = FindProject(project);
  if (p == nullptr) return ProjectMissing(project);
  const Store::StageVersion* b = FindVersion(*p, stage, base);
  if (b == nullptr) return VersionMissing(stage, base);
  const Value* patch = Member(body, "episode");
  if (patch == nullptr || !patch->is_object()) return Reply::Fail(400, "episode 必须是对象");
  Store::StageVersion v = *b;
  Array episodes = v.content["episodes"].is_array() ? v.content["episodes"].get<Array>() : Array{};
  bool found = false;
  for (Value& e : episodes) {
    if (!e.is_object() || IntOf(e.value("episode_number", Value(0))) != episode) continue;
    for (const auto& [k, val] : patch->items()) e[k] = val;
    // The path's episode number wins over any episode_number in the patch, so a patch cannot move
    // the episode.
    e["episode_number"] = episode;
    found = true;
  }
  if (!found) return Reply::Fail(404, "第 " + std::to_string(episode) + " 集不存在");
  v.content["episodes"] = episodes;
  Store::StageVersion& added = AddManualVersion(*p, stage, base, std::move(v));
  LogAction("manual." + stage + "_episode", stage + "_version", added.number,
            "手工编辑 " + stage + " 第 " + std::to_string(episode) + " 集");
  Object data = VersionSummary(*p, stage, added);
  data["episode_number"] = episode;
  return Reply{200, data, "剧集已更新"};
}

// Looks up the script version by its store-wide version_id across all projects; only a version in
// "generating" can be stopped, anything else gives 409.
Reply Store::StopScriptGeneration(int64_t version_id) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [id, p] : projects_) {
    for (Store::StageVersion& v : Versions(p, "script")) {
      if (v.version_id != version_id) continue;
      if (v.status != "generating") {
        return Reply::Fail(409, "脚本版本 " + std::to_string(version_id) + " 不在生成中");
      }
      // A stopped version stays stopped until ResumeScriptGeneration, which only accepts this
      // status.
      v.status = "stopped";
      p.updated_at = now_;
      LogGeneration(p, "script", "generation.stopped", "stopped", version_id, "script 生成已停止");
      LogAction("generation.stop", "script_version", version_id, "停止 script 生成");
      return Reply{200,
                   Object{{"version_id", version_id},
                          {"project_id", p.id},
                          {"version_number", v.number},
                          {"status", v.status}},
                   "已停止"};
    }
  }
  return Reply::Fail(404, "脚本版本不存在: " + std::to_string(version_id));
}

// Only a stopped script version can be resumed; start_episode is optional but, when given, must
// lie between 1 and the project's episode count.
Reply Store::ResumeScriptGeneration(int64_t version_id, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [id, p] : projects_) {
    auto& list = Versions(p, "script");
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].version_id != version_id) continue;
      if (list[i].status != "stopped") {
        return Reply::Fail(409, "只有已停止的脚本版本可以恢复，当前状态: " + list[i].status);
      }
      const auto start = IntMember(body, "start_episode");
      if (start && (*start < 1 || *start > p.episode_count)) {
        return Reply::Fail(400, "start_episode 超出范围: " + std::to_string(*start));
      }
      // Quota is used only after the status and range checks pass.
      if (auto q = UseQuota()) return *q;
      const Value* flag = Member(body, "create_new_version");
      // Only a JSON true asks for a new version; a missing flag, false, or a non-boolean such as
      // "yes" resumes the stopped version in place.
      const bool create_new = flag != nullptr && flag->is_boolean() && flag->get<bool>();
      Store::StageVersion* target = &list[i];
      if (create_new) {
        Store::StageVersion copy = list[i];
        // Clearing the id matters little because AddVersion assigns a fresh version_id to every
        // script version; the copy records the stopped version's number as its base, and the
        // stopped version itself stays stopped.
        copy.version_id = 0;
        copy.base_version = list[i].number;
        copy.source = "generated";
        // The copy's content is unchanged, and it becomes the current script version like any new
        // version.
        target = &AddVersion(p, "script", std::move(copy));
      }
      target->status = "generating";
      p.updated_at = now_;
      LogGeneration(p, "script", "generation.resumed", "running", target->version_id,
                    "script 从第 " + std::to_string(start.value_or(1)) + " 集继续生成");
      LogAction("generation.resume", "script_version", target->version_id, "恢复 script 生成");
      return Reply{200,
                   Object{{"version_id", target->version_id},
                          {"project_id", p.id},
                          {"version_number", target->number},
                          {"status", target->status},
                          {"create_new_version", create_new},
                          {"start_episode", start.value_or(1)}},
                   "已恢复生成"};
    }
  }
  return Reply::Fail(404, "脚本版本不存在: " + std::to_string(version_id));
}

}  // namespace ovrin::devservice
