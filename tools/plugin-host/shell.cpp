#include "plugin-host/shell.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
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

namespace ovrin::tools {
namespace {

constexpr const char* kShellHelp =
    "commands:\n"
    "  tools [NAME]                      the tools (all, briefly; or one in full)\n"
    "  call NAME [JSON | key=value ...]  run a tool, e.g. call plotra_list_projects page=2\n"
    "                                    (key=text, key:=JSON, key=@FILE; Tab completes names)\n"
    "  config                            the configuration the host keeps (token masked)\n"
    "  secret KEY                        store a setting typed without echo, e.g. secret token\n"
    "  help                              this text\n"
    "  quit                              unload the plugin and leave (also: exit, Ctrl-D)";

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
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Read::kEnd;
      }
      if (wake_fd_ >= 0 && fds[1].revents != 0) return Read::kInterrupted;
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
         std::optional<std::string> history_path)
      : prompt_(std::move(prompt)),
        tools_(tools),
        interrupts_(interrupts),
        history_path_(std::move(history_path)) {
    el_ = el_init("plugin-host", stdin, stdout, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, kHistoryLines);
    history(history_, &ev, H_SETUNIQUE, 1);
    if (history_path_) (void)history(history_, &ev, H_LOAD, history_path_->c_str());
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

  // Adds a line to the history and saves the file (owner-only: lines may hold settings).
  void Remember(const std::string& line) {
    HistEvent ev;
    history(history_, &ev, H_ENTER, line.c_str());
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

 private:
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
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {self->interrupts_->wake_fd(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents != 0) {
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
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupts.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      line.reset();
      break;
    }
    if (fds[1].revents != 0) {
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

int RunShell(PluginHost& host, Interrupts& interrupts, const ShellOptions& options) {
  const bool interactive = ::isatty(STDIN_FILENO) != 0;
  const std::string prompt = (host.PluginID().empty() ? "plugin" : host.PluginID()) + "> ";
  CallOptions call = options.call;
  call.input.read_stdin = nullptr;  // standard input carries the commands

  std::optional<Editor> editor;
  std::optional<PlainReader> plain;
  if (interactive) {
    editor.emplace(prompt, &host.Tools(), &interrupts, options.history_path);
    PrintOut(host.redactor(), std::to_string(host.Tools().size()) +
                                  " tools loaded; type help for the commands, Tab completes.");
  } else {
    plain.emplace(interrupts.wake_fd());
  }

  int status = kExitOK;
  for (;;) {
    std::string line;
    const Read got = interactive ? editor->Next(&line) : plain->Next(&line);
    if (got == Read::kEnd) break;
    if (got == Read::kInterrupted) {
      if (interactive) continue;  // Ctrl-C at the prompt: the line is gone, the session stays
      break;
    }
    if (interactive && !TrimSpace(line).empty()) editor->Remember(line);
    auto words = SplitShellLine(line);
    if (!words) {
      PrintErr(&host.redactor(), words.error().message());
      continue;
    }
    if (words->empty()) continue;
    const std::string& cmd = words->front();
    if (cmd == "quit" || cmd == "exit") break;
    if (cmd == "help") {
      PrintOut(host.redactor(), kShellHelp);
    } else if (cmd == "config") {
      auto text = json::MarshalIndent(json::Value(MaskedCopy(host.Config())));
      PrintOut(host.redactor(), text.ok() ? UnescapeMarkup(*text) : "?");
    } else if (cmd == "tools") {
      std::vector<pluginsdk::ToolDef> chosen;
      for (const auto& t : host.Tools()) {
        if (words->size() < 2 || t.Name == (*words)[1]) chosen.push_back(t);
      }
      if (words->size() >= 2 && chosen.empty()) {
        PrintErr(&host.redactor(), FindTool(host.Tools(), (*words)[1]).error().message());
      } else if (words->size() >= 2) {
        PrintOut(host.redactor(), RenderToolTable(chosen));
      } else {
        size_t width = 0;
        for (const auto& t : chosen) width = std::max(width, t.Name.size());
        std::string text;
        for (const auto& t : chosen) {
          text += t.Name + std::string(width - t.Name.size() + 2, ' ') + t.Description + "\n";
        }
        PrintOut(host.redactor(), text);
      }
    } else if (cmd == "secret") {
      if (words->size() != 2) {
        PrintErr(&host.redactor(), "usage: secret KEY (the value is asked for without echo)");
        continue;
      }
      const std::string& key = (*words)[1];
      std::optional<std::string> value;
      if (interactive) {
        value = ReadHidden(interrupts, "value for " + key + " (not shown): ");
        if (!value && interrupts.Interrupted() && interrupts.Signal() == SIGINT) {
          interrupts.Rearm();
          continue;
        }
      } else {
        std::string next;
        if (plain->Next(&next) == Read::kLine) value = next;
      }
      if (!value) break;
      if (TrimSpace(*value).empty()) {
        PrintErr(&host.redactor(), "nothing stored: the value is empty");
        continue;
      }
      if (auto stored = host.StoreSecret(key, std::string(TrimSpace(*value))); !stored) {
        PrintErr(&host.redactor(), stored.error().message());
        if (stored.error().Is(ErrInterrupted()) && !interactive) break;
        if (interactive && interrupts.Interrupted()) interrupts.Rearm();
        continue;
      }
      const auto path = host.ConfigPath();
      PrintOut(host.redactor(), "stored " + key + (path ? " in " + *path : " for this session"));
    } else if (cmd == "call") {
      if (words->size() < 2) {
        PrintErr(&host.redactor(), "usage: call NAME [JSON | key=value ...]");
        continue;
      }
      const std::vector<std::string> args(words->begin() + 2, words->end());
      const int rc = RunCall(host, (*words)[1], args, call);
      if (rc == kExitInterrupted && interactive && interrupts.Signal() == SIGINT) {
        // Ctrl-C during a call: the call was withdrawn (CANCEL sent); the session goes on.
        interrupts.Rearm();
        PrintOut(host.redactor(), "call withdrawn");
        continue;
      }
      if (rc == kExitPluginFailed || rc == kExitInterrupted) {
        status = rc;
        break;
      }
    } else {
      std::string msg = "unknown command: " + cmd;
      if (auto near = Suggest(cmd, Commands())) msg += "; did you mean " + *near + "?";
      PrintErr(&host.redactor(), msg + " (try help)");
    }
  }
  if (interrupts.Interrupted() && status == kExitOK) status = kExitInterrupted;
  return status;
}

}  // namespace ovrin::tools
