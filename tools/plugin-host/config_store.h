// The configuration a host keeps for its plugin, and the file it keeps it in.
//
// Two sources: an optional JSON file (--config-file) and key=value settings given for this run
// (--config, which win over the file). When the plugin asks the host to store a change
// ("plugin.config.update"), the patch is merged into both: the file's content, which is written
// back atomically, and the run's configuration, which the plugin gets back. Settings given on the
// command line are not written to the file unless the plugin itself stores them.
//
// Several plugin-host processes may share one file (a shell in one terminal, `call` in another,
// an MCP client's `mcp` all day long). A change is therefore written as a change, not as this
// process's picture of the file: under an advisory lock (flock) on the file, the file is read
// again, only the keys of the patch are set in what it holds now, and the result replaces it by a
// rename. No process writes back the snapshot it read at its start, so none undoes what another
// stored meanwhile, and concurrent updates of different keys all survive. The run's configuration
// after an update is the file as just written, under the run's settings that no update has
// replaced since: what other processes stored shows up there too.
//
// A file that is a symbolic link (a dotfiles checkout) stays one: the link is followed to its
// target, which is replaced, and the link is left as it was.
//
// The file holds the service token, so it is always written with owner-only permissions (0600),
// also when it existed before with wider ones, and folders missing on its path are created
// owner-only (0700) when it is first written.
//
// Without --config-file the file is DefaultConfigPath's, named after the plugin's ID; the shell's
// history lives beside it (HistoryPathFor).
//
// Threads: any thread (the host's read loop answers configuration updates; the main thread reads
// Current between calls and stores secrets). Apply calls with a file are serialised by the file's
// lock alone, which each takes on a descriptor of its own (so threads of one process wait for
// each other as processes do), and which is held until the run's configuration has taken the
// file as written: updates reach it in the order they reached the file. No mutex is held across
// the file's I/O; mu_ guards the run's configuration, so Current never waits for the disk.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace ovrin::tools {

class ConfigStore {
 public:
  // Reads `path` when given: a missing or empty file is an empty configuration (the file is
  // created on the first update); anything else must be one JSON object. Then applies
  // `overrides` in order. Errors: "read config file <path>: <reason>", "config file <path>: ...".
  static Result<ConfigStore> Open(std::optional<std::string> path,
                                  const std::vector<std::pair<std::string, json::Value>>& overrides);

  ConfigStore(ConfigStore&& other) noexcept;

  // The configuration of this run.
  json::Object Current() const;
  const std::optional<std::string>& path() const { return path_; }

  // Sets every key of `patch` (overwriting) in the file as it is now (when there is one; see
  // above) and in the run's configuration, and returns the run's configuration. When the file
  // cannot be locked, read or written nothing changes and the error is "write config file
  // <path>: <reason>" (the file's lock held elsewhere for more than 10 s: "... another process
  // has held its lock for 10s"), or "config file <path>: ..." when what it holds now is not a
  // JSON object.
  Result<json::Object> Apply(const json::Object& patch);

 private:
  ConfigStore() = default;

  mutable std::mutex mu_;  // guards the members below
  std::optional<std::string> path_;
  // The run's settings (--config, --config-env) that no update has replaced: they stay on top of
  // whatever the file holds.
  json::Object overrides_;
  json::Object current_;
};

// Writes `content` (indented JSON and a line feed) to `path` so that readers see either the old
// file or the new one, never a part: a temporary file in the same directory, created with mode
// 0600, written, flushed to disk, renamed over `path`; then the directory entry is flushed too.
// When `path` is a symbolic link, its final target is written instead and the link stays.
// Missing folders on the way are created first (EnsureParentFolders).
Result<void> WriteFileAtomically(const std::string& path, const std::string& content);

// Where `path` leads when it is a symbolic link (followed link by link, relative targets from the
// link's folder, up to 40 links); `path` itself otherwise, also when nothing is there yet.
// Error: "too many levels of symbolic links".
Result<std::string> FollowLinks(const std::string& path);

// Creates the folders missing on the way to `path` (not `path` itself), each with mode 0700;
// folders that exist are left as they are. Error: "create folder <folder>: <reason>".
Result<void> EnsureParentFolders(const std::string& path);

// The configuration file used when none is named: <config home>/plugin-host/<plugin id>.json,
// where the config home is $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
// `getenv` reads the environment. Errors: "plugin ID <id> cannot name a file ..." (empty, or
// other than letters, digits, "_", "." and "-", or starting with "."); "no folder for the
// configuration: neither XDG_CONFIG_HOME nor HOME is set ...".
Result<std::string> DefaultConfigPath(const std::string& plugin_id,
                                      const std::function<const char*(const char*)>& getenv);

// The settings of one run: `pairs` ("key=value", --config) as text, then `env_pairs`
// ("key=VARIABLE", --config-env) with the variable's value from `getenv`. The latter are secrets
// by intent (that is why they come from the environment): their values are appended to
// `secrets`. Errors: "--config: expected key=value, got ..."; "--config-env: expected
// KEY=VARIABLE, got ..."; "--config-env k=V: the environment variable V is not set".
Result<std::vector<std::pair<std::string, json::Value>>> RunSettings(
    const std::vector<std::string>& pairs, const std::vector<std::string>& env_pairs,
    const std::function<const char*(const char*)>& getenv, std::vector<std::string>* secrets);

// Where the shell keeps its history for a configuration file: beside it, with ".json" (when
// present) replaced by ".history" (~/.config/plugin-host/plotra.history).
std::string HistoryPathFor(const std::string& config_path);

}  // namespace ovrin::tools
