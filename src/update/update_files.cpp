/*
 * Converts the release manifest, the hand-over file and the update state between their structs and
 * JSON, and loads and saves the state file. Reading binds JSON names to struct members in a
 * json::Record and lets the decoder fill them, while writing sends keys to a json::Writer one by
 * one, so statement order is key order in the output. The manifest helpers serve both the
 * downloaded manifest and the copy nested in the hand-over file. Each key name stands once on the
 * reading side and once on the writing side, and the two must be changed together.
 */
#include "update/update_files.h"

#include "core/json.h"
#include "platform/path.h"
#include "platform/private_files.h"

namespace velto {
namespace {

// The record writes into the members of f while decoding, so f must outlive it.
json::Record fileRecord(UpdateFile& f) {
  json::Record r("lib.UpdateFile");
  r.field("name", f.Name).field("url", f.URL).field("hash", f.Hash);
  return r;
}

// The "files" handler captures m by reference, so m must stay in place until the record has been
// used.
json::Record manifestRecord(UpdateManifest& m) {
  json::Record r("lib.UpdateManifest");
  r.field("version", m.Version)
      .field("releaseDate", m.ReleaseDate)
      .custom("files", [&m](const json::Value& v, const json::FieldContext& ctx) -> Error {
        // The expected type is named in Go's notation, so the error text reads like that of a Go
        // decoder.
        if (v.kind() != json::Kind::Object) return json::typeError(json::kindName(v.kind()), "map[string]lib.UpdateFile", ctx);
        // Go adds to a map that is already there; a repeated key wins.
        if (!m.Files) m.Files.emplace();
        // Files is set by now even if the object has no members, which keeps "files": {} apart
        // from a missing member: it is written back as {} and not as null.
        for (std::size_t i = 0; i < v.size(); ++i) {
          // Each entry starts from a blank UpdateFile, so a repeated key replaces the earlier
          // entry whole. If the first "service" has a hash and the second has only a url, the
          // stored entry has an empty Hash.
          UpdateFile f;
          if (Error e = fileRecord(f).decodeAt(v.at(i), ctx)) return e;
          (*m.Files)[std::string(v.keyAt(i))] = std::move(f);
        }
        return {};
      });
  return r;
}

// Writes one complete object at the writer's current position; when it is nested, the caller must
// have written its key just before.
void writeManifest(json::Writer& w, const UpdateManifest& m) {
  w.beginObject();
  w.key("version");
  w.str(m.Version);
  w.key("releaseDate");
  w.str(m.ReleaseDate);
  w.key("files");
  if (!m.Files) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [key, f] : *m.Files) {  // keys in byte order, as Go writes a map
      w.key(key);
      w.beginObject();
      w.key("name");
      w.str(f.Name);
      w.key("url");
      w.str(f.URL);
      if (!f.Hash.empty()) {
        w.key("hash");
        w.str(f.Hash);
      }
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
}

// Time stamps go through custom handlers because Instant does its own parsing, and an error from
// it becomes the error of the field.
json::Record recordRecord(UpdateRecord& r) {
  json::Record rec("lib.UpdateRecord");
  rec.custom("timestamp", [&r](const json::Value& v, const json::FieldContext&) { return Instant::fromJSON(v, r.Timestamp); })
      .field("fromVersion", r.FromVersion)
      .field("toVersion", r.ToVersion)
      .field("success", r.Success)
      .field("error", r.Error);
  return rec;
}

}  // namespace

// Returns nullptr both when there is no map and when the key is absent. The pointer leads into
// Files, so it is valid only while the manifest lives and that entry stays.
const UpdateFile* UpdateManifest::file(std::string_view key) const {
  if (!Files) return nullptr;
  auto it = Files->find(std::string(key));
  return it == Files->end() ? nullptr : &it->second;
}

Result<UpdateManifest> decodeUpdateManifest(std::string_view body) {
  auto doc = json::parse(body, json::Mode::FirstValue);
  if (!doc) return doc.error();
  UpdateManifest m;
  // Decoding fills a local manifest, so a failure part way gives the caller the error alone and no
  // half-filled result.
  if (Error e = manifestRecord(m).decode(doc->root())) return e;
  return m;
}

Result<std::string> encodeUpdateConfig(const UpdateConfig& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("JobID");
  w.str(c.JobID);
  w.key("Manifest");
  writeManifest(w, c.Manifest);
  w.key("RollbackOnFailure");
  w.boolean(c.RollbackOnFailure);
  w.key("StagingDir");
  w.str(c.StagingDir);
  w.key("BackupDir");
  w.str(c.BackupDir);
  w.key("StateFile");
  w.str(c.StateFile);
  w.key("ServiceExePath");
  w.str(c.ServiceExePath);
  w.key("ManagerExePath");
  w.str(c.ManagerExePath);
  w.endObject();
  return out;
}

Result<UpdateConfig> decodeUpdateConfig(std::string_view text) {
  UpdateConfig c;
  json::Record r("lib.UpdateConfig");
  // The nested manifest is decoded straight into c.Manifest by the same record that reads a
  // downloaded one.
  r.field("JobID", c.JobID)
      .field("Manifest", manifestRecord(c.Manifest))
      .field("RollbackOnFailure", c.RollbackOnFailure)
      .field("StagingDir", c.StagingDir)
      .field("BackupDir", c.BackupDir)
      .field("StateFile", c.StateFile)
      .field("ServiceExePath", c.ServiceExePath)
      .field("ManagerExePath", c.ManagerExePath);
  if (Error e = json::unmarshal(text, r)) return e;
  return c;
}

Result<std::string> encodeUpdateState(const UpdateState& s) {
  std::string out;
  // The second argument is the indentation of the state file; the hand-over file's writer is made
  // without one and stays compact.
  json::Writer w(out, "  ");
  w.beginObject();
  w.key("currentVersion");
  w.str(s.CurrentVersion);
  w.key("lastUpdateAttempt");
  // A time stamp can fail to encode. The text built so far is then dropped and only the error is
  // returned.
  if (Error e = s.LastUpdateAttempt.toJSON(w)) return e;
  w.key("lastSuccessfulUpdate");
  if (Error e = s.LastSuccessfulUpdate.toJSON(w)) return e;
  w.key("updateInProgress");
  w.boolean(s.UpdateInProgress);
  w.key("updateHistory");
  // A history that was never set becomes null, while one that is set but has no records becomes
  // [].
  if (!s.UpdateHistory) {
    w.null();
  } else {
    w.beginArray();
    for (const UpdateRecord& r : *s.UpdateHistory) {
      w.beginObject();
      w.key("timestamp");
      if (Error e = r.Timestamp.toJSON(w)) return e;
      w.key("fromVersion");
      w.str(r.FromVersion);
      w.key("toVersion");
      w.str(r.ToVersion);
      w.key("success");
      w.boolean(r.Success);
      if (!r.Error.empty()) {
        w.key("error");
        w.str(r.Error);
      }
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return out;
}

Result<UpdateState> decodeUpdateState(std::string_view text) {
  UpdateState s;
  json::Record r("lib.UpdateState");
  r.field("currentVersion", s.CurrentVersion)
      .custom("lastUpdateAttempt",
              [&s](const json::Value& v, const json::FieldContext&) { return Instant::fromJSON(v, s.LastUpdateAttempt); })
      .custom("lastSuccessfulUpdate",
              [&s](const json::Value& v, const json::FieldContext&) {
                return Instant::fromJSON(v, s.LastSuccessfulUpdate);
              })
      .field("updateInProgress", s.UpdateInProgress)
      .custom("updateHistory", [&s](const json::Value& v, const json::FieldContext& ctx) -> Error {
        // Records are collected in a local list and moved into the state only after the whole
        // array has decoded, so one bad record leaves UpdateHistory untouched and a good array
        // replaces it instead of adding to it.
        std::vector<UpdateRecord> list;
        Error e = json::decodeArray(v, "[]lib.UpdateRecord", ctx, [&list](const json::Value& el, const json::FieldContext& c) {
          UpdateRecord rec;
          if (Error err = recordRecord(rec).decodeAt(el, c)) return err;
          list.push_back(std::move(rec));
          return Error();
        });
        if (e) return e;
        s.UpdateHistory = std::move(list);
        return {};
      });
  if (Error e = json::unmarshal(text, r)) return e;
  return s;
}

std::string updateStatePathIn(std::string_view dataDir) { return platform::joinPath({dataDir, "update-state.json"}); }
std::string stagingDirIn(std::string_view dataDir) { return platform::joinPath({dataDir, "staging"}); }
std::string backupDirIn(std::string_view dataDir) { return platform::joinPath({dataDir, "backup"}); }

Result<UpdateState> loadUpdateState(const std::string& stateFile) {
  auto text = platform::readFile(stateFile);
  if (!text) {
    // Only a missing file counts as a fresh start. A file that exists but does not decode is
    // returned as an error, and the caller decides how to go on.
    if (text.error().is(ErrorKind::NotFound)) return UpdateState{};
    return text.error();
  }
  return decodeUpdateState(*text);
}

Error saveUpdateState(const std::string& stateFile, const UpdateState& state) {
  // Encoding comes before any change on disk, so a state that cannot be encoded leaves the
  // existing file as it was.
  auto text = encodeUpdateState(state);
  if (!text) return text.error();
  // The folder is the private data folder; made here for a state file that
  // is saved before anything else has made it.
  if (Error e = platform::makePrivateDirectory(platform::dirOf(stateFile))) return e;
  return platform::writeFileAtomically(stateFile, *text);
}

}  // namespace velto
