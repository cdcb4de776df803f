// What crosses the process boundary of a self-update: the release manifest,
// the hand-over file from the update job to the performer, and the update
// state file. Their JSON forms are read by Go-compatible tools: key order,
// indentation and time stamps are exact.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/instant.h"
#include "core/json_writer.h"

namespace velto {

struct UpdateFile {
  std::string Name;  // "name", carried along
  std::string URL;   // "url"
  std::string Hash;  // "hash", omitted when empty: SHA-256 as hexadecimal text
};

struct UpdateManifest {
  std::string Version;      // "version"
  std::string ReleaseDate;  // "releaseDate", not interpreted
  // "files" by key; only "service" and "manager" are installed. Empty (not
  // an empty map) is a missing or null member, written as null.
  std::optional<std::map<std::string, UpdateFile>> Files;

  const UpdateFile* file(std::string_view key) const;
};

// The hand-over file "update-config-%s.json": compact, keys as named here.
struct UpdateConfig {
  std::string JobID;
  UpdateManifest Manifest;
  bool RollbackOnFailure = false;
  std::string StagingDir;
  std::string BackupDir;
  std::string StateFile;
  std::string ServiceExePath;
  std::string ManagerExePath;
};

struct UpdateRecord {
  Instant Timestamp;        // "timestamp"
  std::string FromVersion;  // "fromVersion"
  std::string ToVersion;    // "toVersion"
  bool Success = false;     // "success"
  std::string Error;        // "error", omitted when empty
};

// update-state.json, indented by two blanks.
struct UpdateState {
  std::string CurrentVersion;                            // "currentVersion"
  Instant LastUpdateAttempt;                             // "lastUpdateAttempt"
  Instant LastSuccessfulUpdate;                          // "lastSuccessfulUpdate"
  bool UpdateInProgress = false;                         // "updateInProgress"
  std::optional<std::vector<UpdateRecord>> UpdateHistory;  // "updateHistory", null when never added to
};

// One JSON value from the body (a decoder: what follows it is not read).
Result<UpdateManifest> decodeUpdateManifest(std::string_view body);

Result<std::string> encodeUpdateConfig(const UpdateConfig& config);
Result<UpdateConfig> decodeUpdateConfig(std::string_view text);

Result<std::string> encodeUpdateState(const UpdateState& state);
Result<UpdateState> decodeUpdateState(std::string_view text);

// Where the update keeps its files in the data folder: update-state.json, the
// staging folder (downloads, hand-over files, performer logs) and the backups.
std::string updateStatePathIn(std::string_view dataDir);
std::string stagingDirIn(std::string_view dataDir);
std::string backupDirIn(std::string_view dataDir);

// A missing file is a new empty state; other failures are returned as they are.
Result<UpdateState> loadUpdateState(const std::string& stateFile);
// Replaces the file as a whole (written beside it and renamed into place).
Error saveUpdateState(const std::string& stateFile, const UpdateState& state);

}  // namespace velto
