#include "plugin-host/shell.h"

#include <fcntl.h>
#include <histedit.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <utility>

#include "common/strings.h"
#include "plugin-host/config_store.h"
#include "plugin-host/render.h"
#include "plugin-host/wake.h"

namespace ovrin::tools {
namespace {

constexpr const char* kShellHelp =
    "commands:\n"
    "  tools [NAME]                      the tools (all, briefly; or one in full)\n"
    "                                    (--json: the raw definitions, --markdown: a table)\n"
    "  call NAME [JSON | key=value ...]  run a tool, e.g. call plotra_list_projects page=2\n"
    "                                    (key=text, key:=JSON, key=@FILE; Tab completes names;\n"
    "                                    call --json NAME ...: the whole result as JSON)\n"
    "  config                            the configuration the host keeps (token masked)\n"
    "  secret KEY                        store a setting typed without echo, e.g. secret token\n"
    "  help                              this text\n"
    "  quit                              unload the plugin and leave (also: exit, Ctrl-D)";

// One value of `p` to show in an example: its default, else one of its kind.
std::string SampleValue(const pluginsdk::ToolParam& p) {
  if (p.Default && !p.Default->is_null()) {
    if (p.Default->is_string()) return p.Default->get<std::string>();
    auto text = json::Marshal(*p.Default);
    if (text.ok()) return *text;
  }
  if (!p.Enum.empty()) return p.Enum.front();
  if (p.Type == "integer") return "2";
  if (p.Type == "number") return "1.5";
  if (p.Type == "boolean") return "true";
  return "hello";
}

// The help text, with examples made from the plugin's own tools. Plotra's shell keeps the text
// its users know, examples included.
std::string ShellHelp(const PluginHost& host) {
  if (host.PluginID() == "plotra") return kShellHelp;
  std::string example;
  for (const auto& tool : host.CurrentTools()) {
    if (tool.Internal || tool.Name.empty()) continue;
    example = "call " + tool.Name;
    // A required parameter shows what a call cannot do without; else the first there is.
    const pluginsdk::ToolParam* shown = nullptr;
    for (const auto& p : tool.Parameters) {
      if (p.Name.empty()) continue;
      if (shown == nullptr || (p.Required && !shown->Required)) shown = &p;
    }
    if (shown != nullptr) example += " " + shown->Name + "=" + SampleValue(*shown);
    break;
  }
  std::string text = kShellHelp;
  const auto replace = [&text](std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace(", e.g. call plotra_list_projects page=2", example.empty() ? "" : ", e.g. " + example);
  replace(", e.g. secret token", "");
  return text;
}

const std::vector<std::string>& Commands() {
  static const std::vector<std::string> commands = {"call",   "config", "exit", "help",
                                                    "quit",   "secret", "tools"};
  return commands;
}

// Lines kept in the history file: enough for weeks of use, small enough to load at once.
constexpr int kHistoryLines = 1000;

// How a line was read.
enum class Read { kLine, kInterrupted, kEnd };

// Reads lines from standard input, giving up when a signal arrives (the wake descriptor).
class PlainReader {
 public:
  explicit PlainReader(int wake_fd) : wake_fd_(wake_fd) {}

  Read Next(std::string* line) {
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Read::kLine;
      }
      if (eof_) {
        if (buf_.empty()) return Read::kEnd;
        *line = std::exchange(buf_, {});
        return Read::kLine;
      }
      const Waited waited = WaitForInput(STDIN_FILENO, wake_fd_);
      if (waited == Waited::kFailed) return Read::kEnd;
      if (waited == Waited::kWoken) return Read::kInterrupted;
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int wake_fd_;
  std::string buf_;
  bool eof_ = false;
};

// libedit on the terminal. Signals are blocked in every thread and taken by the Interrupts thread,
// so a Ctrl-C never interrupts libedit's read; instead the character source below watches the
// wake descriptor beside the terminal and ends the line read when a signal arrives.
class Editor {
 public:
  Editor(std::string prompt, const std::vector<pluginsdk::ToolDef>* tools, Interrupts* interrupts,
         const Redactor* redactor, std::optional<std::string> history_path)
      : prompt_(std::move(prompt)),
        tools_(tools),
        interrupts_(interrupts),
        redactor_(redactor),
        history_path_(std::move(history_path)) {
    el_ = el_init("plugin-host", stdin, stdout, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, kHistoryLines);
    history(history_, &ev, H_SETUNIQUE, 1);
    if (history_path_) Load();
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_PROMPT, &Editor::Prompt);
    el_set(el_, EL_GETCFN, &Editor::GetChar);
    // The wide forms: libedit keeps these pointers (static strings here), where the narrow
    // EL_ADDFN copies the name and help into memory it never frees.
    el_wset(el_, EL_ADDFN, L"plugin-host-complete", L"Complete a command, tool or parameter name",
            &Editor::Complete);
    el_wset(el_, EL_BIND, L"^I", L"plugin-host-complete", nullptr);
  }

  ~Editor() {
    el_end(el_);
    history_end(history_);
  }

  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  Read Next(std::string* line) {
    interrupted_ = false;
    ended_by_signal_ = false;
    int count = 0;
    const char* text = el_gets(el_, &count);
    if (interrupted_) {
      std::fputs("^C\n", stdout);
      std::fflush(stdout);
      return Read::kInterrupted;
    }
    if (ended_by_signal_ || text == nullptr || count <= 0) {
      if (!ended_by_signal_) std::fputs("\n", stdout);
      return Read::kEnd;
    }
    *line = text;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return Read::kLine;
  }

  // Adds a line to the history and saves the file (owner-only: lines may hold settings), unless
  // the line carries a secret (KeepInHistory): such a line is not even recalled in this session,
  // since the whole history is what gets saved.
  void Remember(const std::string& line) {
    if (!KeepInHistory(line, *redactor_)) return;
    HistEvent ev;
    history(history_, &ev, H_ENTER, line.c_str());
    Save();
  }

 private:
  // The history file, without the lines that carry a secret: a file written before such lines
  // were kept out (or edited by hand) loses them here, and is saved again at once if it had any.
  void Load() {
    History* loaded = history_init();
    HistEvent ev;
    history(loaded, &ev, H_SETSIZE, kHistoryLines);
    bool dropped = false;
    if (history(loaded, &ev, H_LOAD, history_path_->c_str()) >= 0) {
      // From the oldest to the newest, so the kept lines keep their order.
      for (int r = history(loaded, &ev, H_LAST); r >= 0; r = history(loaded, &ev, H_PREV)) {
        if (!KeepInHistory(ev.str, *redactor_)) {
          dropped = true;
          continue;
        }
        HistEvent added;
        history(history_, &added, H_ENTER, ev.str);
      }
    }
    history_end(loaded);
    if (dropped) Save();
  }

  void Save() {
    HistEvent ev;
    if (!history_path_ || !EnsureParentFolders(*history_path_).ok()) return;
    const int fd = ::open(history_path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
      ::close(fd);
      return;
    }
    history(history_, &ev, H_SAVE_FP, f);
    std::fclose(f);
  }

  static Editor* Self(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<Editor*>(self);
  }

  static char* Prompt(EditLine* el) { return Self(el)->prompt_.data(); }

  // One character for libedit: waits on the terminal and the wake descriptor, decodes UTF-8 (in
  // the locale libedit uses), and ends the read (-1) when a signal arrives.
  static int GetChar(EditLine* el, wchar_t* out) {
    Editor* self = Self(el);
    for (;;) {
      const Waited waited = WaitForInput(STDIN_FILENO, self->interrupts_->wake_fd());
      if (waited == Waited::kFailed) return -1;
      if (waited == Waited::kWoken) {
        if (self->interrupts_->Signal() == SIGINT) {
          self->interrupts_->Rearm();
          self->interrupted_ = true;
        } else {
          self->ended_by_signal_ = true;
        }
        self->state_ = {};
        return -1;
      }
      char byte = 0;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? 0 : -1;
      const size_t used = std::mbrtowc(out, &byte, 1, &self->state_);
      if (used == static_cast<size_t>(-2)) continue;  // more bytes of this character to come
      if (used == static_cast<size_t>(-1)) {
        self->state_ = {};
        *out = static_cast<unsigned char>(byte);  // not valid here: passed on as it is
      }
      return 1;
    }
  }

  static unsigned char Complete(EditLine* el, int) {
    Editor* self = Self(el);
    const LineInfo* li = el_line(el);
    const std::string before(li->buffer, li->cursor);
    const size_t start = before.find_last_of(" \t") == std::string::npos
                             ? 0
                             : before.find_last_of(" \t") + 1;
    const std::string typed = before.substr(start);
    const std::vector<std::string> options = Completions(*self->tools_, before);
    if (options.empty()) return CC_REFRESH_BEEP;
    // The longest beginning all options share: what Tab can add without choosing.
    std::string common = options.front();
    for (const auto& o : options) {
      size_t k = 0;
      while (k < common.size() && k < o.size() && common[k] == o[k]) ++k;
      common.resize(k);
    }
    if (common.size() > typed.size()) {
      el_insertstr(el, common.substr(typed.size()).c_str());
      return CC_REFRESH;
    }
    std::string list = "\n";
    for (const auto& o : options) list += o + "  ";
    list += "\n";
    std::fputs(list.c_str(), stdout);
    return CC_REDISPLAY;
  }

  std::string prompt_;
  const std::vector<pluginsdk::ToolDef>* tools_;
  Interrupts* interrupts_;
  const Redactor* redactor_;
  std::optional<std::string> history_path_;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  std::mbstate_t state_{};
  bool interrupted_ = false;
  bool ended_by_signal_ = false;
};

// Reads one line from the terminal with echo off; nullopt when a signal or the end of input
// comes first. The terminal's own line editing (erase, kill) still works.
std::optional<std::string> ReadHidden(Interrupts& interrupts, const std::string& prompt) {
  // Echo goes off before the prompt appears, and without flushing: a value pasted the moment the
  // prompt shows must neither be echoed nor thrown away.
  termios saved{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet);
  }
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::optional<std::string> line = std::string();
  for (;;) {
    if (WaitForInput(STDIN_FILENO, interrupts.wake_fd()) != Waited::kInput) {
      line.reset();
      break;
    }
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      line.reset();
      break;
    }
    if (byte == '\n' || byte == '\r') break;
    line->push_back(byte);
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
  if (!line) std::fputs("\n", stdout);
  return line;
}

}  // namespace

std::vector<std::string> Completions(const std::vector<pluginsdk::ToolDef>& tools,
                                     const std::string& line_before_cursor) {
  auto words = SplitShellLine(line_before_cursor, /*json_after=*/size_t(-1));
  std::vector<std::string> done = words ? *words : std::vector<std::string>{};
  std::string typed;
  const bool mid_word = !line_before_cursor.empty() && line_before_cursor.back() != ' ' &&
                        line_before_cursor.back() != '\t';
  if (mid_word && !done.empty()) {
    typed = done.back();
    done.pop_back();
  }
  std::vector<std::string> options;
  const auto offer = [&](const std::string& word, const std::string& end) {
    if (word.compare(0, typed.size(), typed) == 0) options.push_back(word + end);
  };
  if (done.empty()) {
    for (const auto& c : Commands()) offer(c, " ");
  } else if (done.size() == 1 && (done[0] == "call" || done[0] == "tools")) {
    for (const auto& t : tools) offer(t.Name, " ");
  } else if (done.size() >= 2 && done[0] == "call" && typed.find('=') == std::string::npos) {
    for (const auto& t : tools) {
      if (t.Name != done[1]) continue;
      for (const auto& p : t.Parameters) offer(p.Name, "=");
    }
  }
  return options;
}

namespace {

// A shell line's words: SplitShellLine, with a JSON object after `call NAME` or after
// `call --json NAME` kept whole.
Result<std::vector<std::string>> SplitCommand(std::string_view line) {
  ASSIGN_OR_RETURN(auto words, SplitShellLine(line));
  // `call --json NAME {...}`: the JSON starts one word later.
  if (words.size() >= 2 && words[0] == "call" && words[1] == "--json") {
    return SplitShellLine(line, 3);
  }
  return words;
}

// A name that says its value is a secret: "token" and the like, anywhere in it (access_token,
// client_secret, db_password). Tool definitions carry no mark for secrets, so the name is what
// there is to go by.
bool IsSecretName(std::string_view name) {
  const std::string lower = AsciiLowercase(name);
  for (const char* word : {"token", "secret", "password", "passwd", "passphrase", "api_key",
                           "apikey", "credential", "private_key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool HasSecretMember(const json::Value& v) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (IsSecretName(key) || HasSecretMember(value)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (HasSecretMember(item)) return true;
    }
  }
  return false;
}

}  // namespace

bool KeepInHistory(std::string_view line, const Redactor& redactor) {
  if (redactor.Scrub(line) != line) return false;  // a secret the host knows, anywhere
  auto words = SplitCommand(line);
  // A line that does not split (an open quote) is looked at as text: a secret's name in it is
  // enough to leave it out.
  if (!words) return !IsSecretName(line);
  if (words->empty()) return true;
  const std::string& cmd = words->front();
  // `secret KEY` keeps its value off the line; anything after KEY may be the value typed there.
  if (cmd == "secret") return words->size() <= 2;
  if (cmd != "call") return true;
  auto call = ParseCallWords({words->begin() + 1, words->end()});
  if (!call) return true;
  for (const std::string& arg : call->args) {
    if (!arg.empty() && arg.front() == '{') {
      auto parsed = json::Parse(arg);
      if (!parsed.ok() ? IsSecretName(arg) : HasSecretMember(*parsed)) return false;
      continue;
    }
    const size_t eq = arg.find('=');
    std::string_view key = std::string_view(arg).substr(0, eq);
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (IsSecretName(key)) return false;
  }
  return true;
}

namespace {

// One session of the shell: the reader of its lines and what its commands share.
class ShellSession {
 public:
  ShellSession(PluginHost& host, Interrupts& interrupts, const ShellOptions& options)
      : host_(host),
        interrupts_(interrupts),
        interactive_(::isatty(STDIN_FILENO) != 0),
        call_(options.call) {
    call_.input.read_stdin = nullptr;  // standard input carries the commands
    if (interactive_) {
      const std::string prompt = (host.PluginID().empty() ? "plugin" : host.PluginID()) + "> ";
      editor_.emplace(prompt, &host.Tools(), &interrupts, &host.redactor(), options.history_path);
      Say(std::to_string(host.Tools().size()) +
          " tools loaded; type help for the commands, Tab completes.");
    } else {
      plain_.emplace(interrupts.wake_fd());
    }
  }

  int Run() {
    for (;;) {
      std::string line;
      const Read got = interactive_ ? editor_->Next(&line) : plain_->Next(&line);
      if (got == Read::kEnd) break;
      if (got == Read::kInterrupted) {
        if (interactive_) continue;  // Ctrl-C at the prompt: the line is gone, the session stays
        break;
      }
      const bool go_on = Execute(line);
      // Into the history once the command has run: by then a secret it stored is known too.
      if (interactive_ && !TrimSpace(line).empty()) editor_->Remember(line);
      if (!go_on) break;
    }
    if (interrupts_.Interrupted() && status_ == kExitOK) status_ = kExitInterrupted;
    return status_;
  }

 private:
  // Runs one line; false when the session ends with it.
  bool Execute(const std::string& line) {
    auto words = SplitCommand(line);
    if (!words) {
      Complain(words.error().message());
      return true;
    }
    if (words->empty()) return true;
    const std::string& cmd = words->front();
    const std::vector<std::string> rest(words->begin() + 1, words->end());
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help") {
      Say(ShellHelp(host_));
    } else if (cmd == "config") {
      auto text = json::MarshalIndent(json::Value(MaskedCopy(host_.Config())));
      Say(text.ok() ? UnescapeMarkup(*text) : "?");
    } else if (cmd == "tools") {
      auto request = ParseToolsWords(rest);
      if (!request) {
        Complain(request.error().message());
      } else {
        (void)RunTools(host_, request->name, request->format.value_or(ToolsFormat::kBrief));
      }
    } else if (cmd == "secret") {
      return Secret(*words);
    } else if (cmd == "call") {
      return Call(rest);
    } else {
      std::string msg = "unknown command: " + cmd;
      if (auto near = Suggest(cmd, Commands())) msg += "; did you mean " + *near + "?";
      Complain(msg + " (try help)");
    }
    return true;
  }

  // secret KEY: the value read without echo (or the next line, without a terminal) and stored.
  bool Secret(const std::vector<std::string>& words) {
    if (words.size() != 2) {
      Complain("usage: secret KEY (the value is asked for without echo)");
      return true;
    }
    const std::string& key = words[1];
    std::optional<std::string> value;
    if (interactive_) {
      value = ReadHidden(interrupts_, "value for " + key + " (not shown): ");
      if (!value && interrupts_.Interrupted() && interrupts_.Signal() == SIGINT) {
        interrupts_.Rearm();
        Say("interrupted: nothing stored, " + key + " is as it was");
        return true;
      }
    } else {
      std::string next;
      if (plain_->Next(&next) == Read::kLine) value = next;
    }
    if (!value) return false;
    if (TrimSpace(*value).empty()) {
      Complain("nothing stored: the value is empty");
      return true;
    }
    if (auto stored = host_.StoreSecret(key, std::string(TrimSpace(*value))); !stored) {
      Complain(stored.error().message());
      if (stored.error().Is(ErrInterrupted()) && !interactive_) return false;
      if (interactive_ && interrupts_.Interrupted()) interrupts_.Rearm();
      return true;
    }
    const auto path = host_.ConfigPath();
    Say("stored " + key + (path ? " in " + *path : " for this session"));
    return true;
  }

  bool Call(const std::vector<std::string>& rest) {
    auto request = ParseCallWords(rest);
    if (!request) {
      Complain(request.error().message());
      return true;
    }
    CallOptions this_call = call_;
    this_call.json = request->json;
    std::optional<Error> failure;
    const int rc = RunCall(host_, request->name, request->args, this_call, &failure);
    if (rc == kExitInterrupted && interactive_ && interrupts_.Signal() == SIGINT) {
      // Ctrl-C during a call: the call was withdrawn (CANCEL sent); the session goes on.
      interrupts_.Rearm();
      Say("call withdrawn");
      return true;
    }
    // A call that ran out of time was withdrawn, and one the plugin refused was answered: the
    // plugin is there for the next one. Only a plugin that is gone ends the session.
    if (rc == kExitInterrupted ||
        (rc == kExitPluginFailed && (!failure || IsPluginLost(*failure)))) {
      status_ = rc;
      return false;
    }
    return true;
  }

  void Say(const std::string& text) const { PrintOut(host_.redactor(), text); }
  void Complain(const std::string& text) const { PrintErr(&host_.redactor(), text); }

  PluginHost& host_;
  Interrupts& interrupts_;
  const bool interactive_;
  CallOptions call_;
  std::optional<Editor> editor_;
  std::optional<PlainReader> plain_;
  int status_ = kExitOK;
};

}  // namespace

int RunShell(PluginHost& host, Interrupts& interrupts, const ShellOptions& options) {
  ShellSession session(host, interrupts, options);
  return session.Run();
}

}  // namespace ovrin::tools
