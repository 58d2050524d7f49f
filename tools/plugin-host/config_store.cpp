#include "plugin-host/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// The file's bytes; a missing file reads as empty.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Error("read config file " + path + ": " + Errno());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = Errno();
      ::close(fd);
      return Error("read config file " + path + ": " + why);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<ConfigStore> ConfigStore::Open(
    std::optional<std::string> path,
    const std::vector<std::pair<std::string, json::Value>>& overrides) {
  ConfigStore store;
  if (path) {
    ASSIGN_OR_RETURN(auto text, ReadWholeFile(*path));
    if (!TrimSpace(text).empty()) {
      auto parsed = json::Parse(text);
      if (!parsed) return Error::Wrap("config file " + *path, parsed.error());
      if (!parsed->is_object()) return Error("config file " + *path + ": expected a JSON object");
      store.file_ = parsed->get<json::Object>();
    }
  }
  store.path_ = std::move(path);
  store.current_ = store.file_;
  for (const auto& [key, value] : overrides) store.current_[key] = value;
  return store;
}

ConfigStore::ConfigStore(ConfigStore&& other) noexcept {
  std::lock_guard<std::mutex> g(other.mu_);
  path_ = std::move(other.path_);
  file_ = std::move(other.file_);
  current_ = std::move(other.current_);
}

json::Object ConfigStore::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

Result<json::Object> ConfigStore::Apply(const json::Object& patch) {
  std::lock_guard<std::mutex> g(mu_);
  if (path_) {
    json::Object file = file_;
    for (const auto& [key, value] : patch) file[key] = value;
    auto text = json::MarshalIndent(json::Value(file));
    if (!text) return Error::Wrap("write config file " + *path_, text.error());
    RETURN_IF_ERROR(WriteFileAtomically(*path_, *text + "\n"));
    file_ = std::move(file);
  }
  for (const auto& [key, value] : patch) current_[key] = value;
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

Result<void> WriteFileAtomically(const std::string& path, const std::string& content) {
  const auto fail = [&](const std::string& what) {
    return Error("write config file " + path + ": " + what);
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

}  // namespace ovrin::tools
