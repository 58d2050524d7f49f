#include "plugin-host/config_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/stream.h"
#include "common/strings.h"
#include "plugin-host/args.h"

namespace ovrin::tools {
namespace {

std::string Errno() { return std::strerror(errno); }

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `content` to `path` (no link) the way WriteFileAtomically says; errors name `shown`.
Result<void> ReplaceFile(const std::string& shown, const std::string& path,
                         const std::string& content);

// Everything readable from `fd`; the error is errno's text.
Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errno());
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file's bytes; a missing file reads as empty.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Error("read config file " + path + ": " + Errno());
  }
  auto text = ReadAll(fd);
  ::close(fd);
  if (!text) return Error("read config file " + path + ": " + text.error().message());
  return text;
}

// The configuration a file's text holds: empty (or blank) is an empty one.
Result<json::Object> ParseConfigText(const std::string& path, const std::string& text) {
  if (TrimSpace(text).empty()) return json::Object{};
  auto parsed = json::Parse(text);
  if (!parsed) return Error::Wrap("config file " + path, parsed.error());
  if (!parsed->is_object()) return Error("config file " + path + ": expected a JSON object");
  return parsed->get<json::Object>();
}

// Another process's read-modify-write takes milliseconds; a lock held for this long belongs to a
// process that hangs, and the update fails rather than the host with it.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

// An open descriptor of the file at `path` holding its exclusive lock; closing it releases the
// lock. The file is created (empty, 0600) when missing, since there must be something to lock.
// Writers replace the file by a rename, so a lock may be won on a file that is no longer the one
// at `path`: the lock counts only while `path` still names the locked file, else it is taken
// again on the new one.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return Error(Errno());
      for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
          const std::string why = Errno();
          ::close(fd);
          return Error("lock: " + why);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          ::close(fd);
          return Error("another process has held its lock for " +
                       std::to_string(kLockWait.count()) + "s");
        }
        std::this_thread::sleep_for(kLockRetry);
      }
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return FileLock(fd);
      }
      ::close(fd);
      if (std::chrono::steady_clock::now() >= deadline) {
        return Error("the file kept changing for " + std::to_string(kLockWait.count()) + "s");
      }
    }
  }

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

Result<ConfigStore> ConfigStore::Open(
    std::optional<std::string> path,
    const std::vector<std::pair<std::string, json::Value>>& overrides) {
  ConfigStore store;
  json::Object file;
  if (path) {
    ASSIGN_OR_RETURN(auto text, ReadWholeFile(*path));
    ASSIGN_OR_RETURN(file, ParseConfigText(*path, text));
  }
  store.path_ = std::move(path);
  for (const auto& [key, value] : overrides) store.overrides_[key] = value;
  store.current_ = std::move(file);
  for (const auto& [key, value] : store.overrides_) store.current_[key] = value;
  return store;
}

ConfigStore::ConfigStore(ConfigStore&& other) noexcept {
  std::lock_guard<std::mutex> g(other.mu_);
  path_ = std::move(other.path_);
  overrides_ = std::move(other.overrides_);
  current_ = std::move(other.current_);
}

json::Object ConfigStore::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

Result<json::Object> ConfigStore::Apply(const json::Object& patch) {
  if (!path_) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [key, value] : patch) {
      overrides_.erase(key);
      current_[key] = value;
    }
    return current_;
  }
  const auto fail = [this](const std::string& why) {
    return Error("write config file " + *path_ + ": " + why);
  };
  auto target = FollowLinks(*path_);
  if (!target) return fail(target.error().message());
  if (auto folders = EnsureParentFolders(*target); !folders) return fail(folders.error().message());
  auto lock = FileLock::Take(*target);
  if (!lock) return fail(lock.error().message());
  // What the file holds now, through the locked descriptor: the file no other writer can replace
  // until this one has.
  auto text = ReadAll(lock->fd());
  if (!text) return fail(text.error().message());
  ASSIGN_OR_RETURN(auto file, ParseConfigText(*path_, *text));
  for (const auto& [key, value] : patch) file[key] = value;
  auto out = json::MarshalIndent(json::Value(file));
  if (!out) return fail(out.error().message());
  RETURN_IF_ERROR(ReplaceFile(*path_, *target, *out + "\n"));

  // Still under the file's lock: an update that reached the file later cannot reach the run's
  // configuration earlier.
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [key, value] : patch) overrides_.erase(key);
  current_ = std::move(file);
  for (const auto& [key, value] : overrides_) current_[key] = value;
  return current_;
}

Result<void> EnsureParentFolders(const std::string& path) {
  const std::string parent = DirectoryOf(path);
  if (parent == "." || parent == "/") return Ok();
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return Ok();
  RETURN_IF_ERROR(EnsureParentFolders(parent));
  // Owner-only: the folder holds the token's file and the shell's history.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("create folder " + parent + ": " + Errno());
  }
  return Ok();
}

Result<std::string> DefaultConfigPath(const std::string& plugin_id,
                                      const std::function<const char*(const char*)>& getenv) {
  const bool usable =
      !plugin_id.empty() && plugin_id.size() <= 128 && plugin_id.front() != '.' &&
      plugin_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789_.-") == std::string::npos;
  if (!usable) {
    return Error("plugin ID " + Quote(plugin_id) +
                 " cannot name a configuration file; use --config-file FILE or --no-config-file");
  }
  std::string home;
  // XDG base directories: a relative XDG_CONFIG_HOME is to be ignored.
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    home = xdg;
  } else if (const char* h = getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = std::string(h) + "/.config";
  } else {
    return Error(
        "no folder for the configuration: neither XDG_CONFIG_HOME nor HOME is set; use "
        "--config-file FILE or --no-config-file");
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/plugin-host/" + plugin_id + ".json";
}

Result<std::vector<std::pair<std::string, json::Value>>> RunSettings(
    const std::vector<std::string>& pairs, const std::vector<std::string>& env_pairs,
    const std::function<const char*(const char*)>& getenv, std::vector<std::string>* secrets) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& pair : pairs) {
    auto kv = ParseKeyText(pair);
    if (!kv) return Error::Wrap("--config", kv.error());
    out.push_back(std::move(*kv));
  }
  for (const auto& pair : env_pairs) {
    auto kv = ParseKeyText(pair);
    if (!kv) return Error("--config-env: expected KEY=VARIABLE, got " + Quote(pair));
    const std::string var = kv->second.get<std::string>();
    const char* value = var.empty() ? nullptr : getenv(var.c_str());
    if (value == nullptr) {
      return Error("--config-env " + pair + ": the environment variable " + var + " is not set");
    }
    secrets->emplace_back(value);
    out.emplace_back(kv->first, json::Value(std::string(value)));
  }
  return out;
}

std::string HistoryPathFor(const std::string& config_path) {
  constexpr std::string_view kJSON = ".json";
  std::string base = config_path;
  if (base.size() > kJSON.size() && base.compare(base.size() - kJSON.size(), kJSON.size(), kJSON) == 0) {
    base.resize(base.size() - kJSON.size());
  }
  return base + ".history";
}

Result<std::string> FollowLinks(const std::string& path) {
  // The kernel's own limit on links in one lookup.
  constexpr int kMaxLinks = 40;
  std::string at = path;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return Error(Errno());
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return at;
    if (target.front() != '/') {
      const std::string dir = DirectoryOf(at);
      target = (dir == "/" ? "" : dir) + "/" + target;
    }
    at = std::move(target);
  }
  return Error("too many levels of symbolic links");
}

Result<void> WriteFileAtomically(const std::string& path, const std::string& content) {
  // A link stays a link: what it points at is what gets replaced.
  auto target = FollowLinks(path);
  if (!target) return Error("write config file " + path + ": " + target.error().message());
  return ReplaceFile(path, *target, content);
}

namespace {

Result<void> ReplaceFile(const std::string& shown, const std::string& path,
                         const std::string& content) {
  const auto fail = [&](const std::string& what) {
    return Error("write config file " + shown + ": " + what);
  };
  if (auto folders = EnsureParentFolders(path); !folders) return fail(folders.error().message());
  // Same directory as the target: rename is atomic only within one file system.
  std::string tmp = path + ".tmp.XXXXXX";
  // mkstemp creates the file with mode 0600, so the token is never readable by others, not even
  // for the moment between creating and renaming.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(Errno());
  const auto abandon = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(why);
  };
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return abandon(Errno());
  if (const int err = WriteFully(fd, content); err != 0) return abandon(std::strerror(err));
  if (::fsync(fd) != 0) return abandon(Errno());
  if (::close(fd) != 0) {
    const std::string why = Errno();
    ::unlink(tmp.c_str());
    return fail(why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = Errno();
    ::unlink(tmp.c_str());
    return fail(why);
  }
  // The rename itself lives in the directory; without this a crash can bring the old file back.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

}  // namespace
}  // namespace ovrin::tools
