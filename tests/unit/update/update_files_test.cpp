/*
 * Fixes the JSON text of the release manifest, the hand-over config and the update state, in both
 * directions. Reading is lenient about the case of field names and about unknown keys but strict
 * about types, and its errors are worded like those of Go's encoding/json. Writing is compared
 * byte for byte, so field order, escaping and omitted fields are part of the format. Round trips
 * encode the decoded value again and compare the texts, which covers each field that is written.
 */
#include "update/update_files.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/temp_dir.h"

namespace velto {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

TEST(UpdateManifest, KeysInAnyCaseUnknownKeysIgnored) {
  // Decoding stops at the end of the first JSON value, so the words after the closing brace cause
  // no error.
  auto m = decodeUpdateManifest(
      R"({"VERSION":"1.2.3","releasedate":"2025-01-31","extra":[1],"Files":{
           "service":{"Name":"velto-etl-service.exe","URL":"https://u/s","HASH":"AB12"},
           "manager":{"url":"https://u/m"},
           "docs":{"url":"https://u/d"}}} trailing text is not read)");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.2.3");
  EXPECT_EQ(m->ReleaseDate, "2025-01-31");
  // file() returns a pointer that is null for an absent entry, so this has to hold before the
  // lines below read through it.
  ASSERT_NE(m->file("service"), nullptr);
  EXPECT_EQ(m->file("service")->Name, "velto-etl-service.exe");
  EXPECT_EQ(m->file("service")->URL, "https://u/s");
  EXPECT_EQ(m->file("service")->Hash, "AB12");
  // A missing hash is read as an empty string and is not an error.
  EXPECT_EQ(m->file("manager")->Hash, "");
  // The files' own keys are exact: "Service" is not "service".
  auto other = decodeUpdateManifest(R"({"version":"1","files":{"Service":{"url":"x"}}})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->file("service"), nullptr);
  // An explicit null leaves the optional without a map, and an empty version is accepted as well;
  // the decoder checks types, not whether the values make sense.
  auto empty = decodeUpdateManifest(R"({"version":"","files":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Files.has_value());
}

// Empty input and input that breaks off give different errors. A type error names the innermost
// struct and then the path of keys, in which the map's own key is left out: a bad url under
// "service" is reported as UpdateFile.files.url.
TEST(UpdateManifest, DecoderErrorsAsGoWritesThem) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {"{\"version\":", "unexpected EOF"},
      {R"({"version":1})", "json: cannot unmarshal number into Go struct field UpdateManifest.version of type string"},
      {R"({"files":[]})", "json: cannot unmarshal array into Go struct field UpdateManifest.files of type map[string]lib.UpdateFile"},
      {R"({"files":{"service":{"url":5}}})", "json: cannot unmarshal number into Go struct field UpdateFile.files.url of type string"},
  };
  for (const auto& c : cases) {
    auto m = decodeUpdateManifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().message(), c.error) << c.body;
  }
}

// The values are chosen for the encoder: a URL with & < and >, Windows paths whose backslashes
// need escaping, and a manager without a hash.
UpdateConfig sampleConfig() {
  UpdateConfig c;
  c.JobID = "job-1";
  c.Manifest.Version = "0.2.0";
  c.Manifest.ReleaseDate = "2025-01-31";
  c.Manifest.Files.emplace();
  (*c.Manifest.Files)["service"] = {"velto-etl-service.exe", "https://u/files/s?a=1&b=<2>", "abc"};
  (*c.Manifest.Files)["manager"] = {"velto-etl.exe", "https://u/files/m", ""};
  c.RollbackOnFailure = true;
  c.StagingDir = R"(C:\ProgramData\velto-etl\staging)";
  c.BackupDir = R"(C:\ProgramData\velto-etl\backup)";
  c.StateFile = R"(C:\ProgramData\velto-etl\update-state.json)";
  c.ServiceExePath = R"(C:\Program Files\VeltoETL\velto-etl-service.exe)";
  c.ManagerExePath = R"(C:\Program Files\VeltoETL\velto-etl.exe)";
  return c;
}

TEST(UpdateConfig, HandOverFileIsCompactInFieldOrder) {
  auto text = encodeUpdateConfig(sampleConfig());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"JobID":"job-1","Manifest":{"version":"0.2.0","releaseDate":"2025-01-31","files":{)"
            R"("manager":{"name":"velto-etl.exe","url":"https://u/files/m"},)"
            R"("service":{"name":"velto-etl-service.exe","url":"https://u/files/s?a=1\u0026b=\u003c2\u003e","hash":"abc"}}},)"
            R"("RollbackOnFailure":true,"StagingDir":"C:\\ProgramData\\velto-etl\\staging",)"
            R"("BackupDir":"C:\\ProgramData\\velto-etl\\backup","StateFile":"C:\\ProgramData\\velto-etl\\update-state.json",)"
            R"("ServiceExePath":"C:\\Program Files\\VeltoETL\\velto-etl-service.exe",)"
            R"("ManagerExePath":"C:\\Program Files\\VeltoETL\\velto-etl.exe"})");
  auto back = decodeUpdateConfig(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*encodeUpdateConfig(*back), *text);
  // A config whose Files was not set writes null and not {}, which the manifest decoder reads back
  // as no map.
  UpdateConfig noFiles;
  EXPECT_NE(encodeUpdateConfig(noFiles)->find(R"("files":null)"), std::string::npos);
}

TEST(UpdateConfig, ReadsKeysInAnyCase) {
  auto c = decodeUpdateConfig(R"({"jobid":"j","manifest":{"version":"2"},"rollbackonfailure":true,"stagingdir":"s"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->JobID, "j");
  EXPECT_EQ(c->Manifest.Version, "2");
  EXPECT_TRUE(c->RollbackOnFailure);
  EXPECT_EQ(c->StagingDir, "s");
  // For a nested struct the path holds the outer key too, giving Manifest.version after the
  // struct's name.
  auto bad = decodeUpdateConfig(R"({"Manifest":{"version":2}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number into Go struct field UpdateManifest.Manifest.version of type string");
}

TEST(UpdateState, FileIsIndentedWithKeysInOrder) {
  UpdateState s;
  // Times that were not set are written as the first moment of year 1, and a history that was not
  // set as null; neither key is left out.
  EXPECT_EQ(*encodeUpdateState(s),
            "{\n"
            "  \"currentVersion\": \"\",\n"
            "  \"lastUpdateAttempt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"lastSuccessfulUpdate\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updateInProgress\": false,\n"
            "  \"updateHistory\": null\n"
            "}");
  s.CurrentVersion = "0.1.0";
  // Trailing zeros of the fraction are dropped: 123456700 nanoseconds become .1234567, 500000000
  // become .5, and 0 writes no fraction.
  s.LastUpdateAttempt = Instant::atOffset(1738328709, 123456700, 3600);
  s.UpdateInProgress = true;
  s.UpdateHistory.emplace();
  // The two records differ in what they leave empty. An empty error drops its key, while an empty
  // fromVersion is still written. Their offsets differ too: 3600 is written as +01:00 and 0 as Z.
  s.UpdateHistory->push_back({Instant::atOffset(1738328709, 0, 3600), "0.1.0", "0.2.0", false, "no files to update"});
  s.UpdateHistory->push_back({Instant::atOffset(1738328710, 500000000, 0), "", "0.2.0", true, ""});
  EXPECT_EQ(*encodeUpdateState(s),
            "{\n"
            "  \"currentVersion\": \"0.1.0\",\n"
            "  \"lastUpdateAttempt\": \"2025-01-31T14:05:09.1234567+01:00\",\n"
            "  \"lastSuccessfulUpdate\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updateInProgress\": true,\n"
            "  \"updateHistory\": [\n"
            "    {\n"
            "      \"timestamp\": \"2025-01-31T14:05:09+01:00\",\n"
            "      \"fromVersion\": \"0.1.0\",\n"
            "      \"toVersion\": \"0.2.0\",\n"
            "      \"success\": false,\n"
            "      \"error\": \"no files to update\"\n"
            "    },\n"
            "    {\n"
            "      \"timestamp\": \"2025-01-31T13:05:10.5Z\",\n"
            "      \"fromVersion\": \"\",\n"
            "      \"toVersion\": \"0.2.0\",\n"
            "      \"success\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(UpdateState, LoadAndSave) {
  TempDir dir;
  // Nothing in this test creates the data folder, so the save below has to make it.
  const std::string path = dir.file("data/update-state.json");
  // Missing: a new empty state, no error.
  auto fresh = loadUpdateState(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->CurrentVersion, "");
  EXPECT_FALSE(fresh->UpdateHistory);

  UpdateState s;
  s.CurrentVersion = "0.1.0";
  s.UpdateHistory.emplace();
  s.UpdateHistory->push_back({Instant::atOffset(1738328709, 0, 0), "0.0.9", "0.1.0", true, ""});
  ASSERT_FALSE(saveUpdateState(path, s));
  auto back = loadUpdateState(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*encodeUpdateState(*back), *encodeUpdateState(s));
  // The name with .tmp must not remain beside the state after a successful save.
  EXPECT_FALSE(testing::exists(path + ".tmp"));

  // One wrong type inside one record fails the whole load; no partial state is returned. Damaged
  // content is thus told apart from a missing file, which loads as an empty state.
  writeAll(path, R"({"currentVersion":"x","updateHistory":[{"success":"yes"}]})");
  auto bad = loadUpdateState(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into Go struct field UpdateRecord.updateHistory.success of type bool");
  writeAll(path, "not json");
  EXPECT_FALSE(loadUpdateState(path));
}

}  // namespace
}  // namespace velto
