/*
 * Checks how a job's JSON text becomes typed values. DecodeJob reads the outer job, whose command
 * field is itself a JSON string; ParseJobCommand turns that string into a type and a raw payload;
 * GetExtractPayload and GetUpdateGatewayPayload decode the payload later. The split decides where
 * a fault appears, so a payload of the wrong shape passes the parser and fails in the accessor.
 * Tables pair inputs with whole error messages in the wording of Go's encoding/json, so a reworded
 * message breaks these tests even if the same input is still refused.
 */
#include "jobs/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

// Rows that expect a failure give the first two members only; type and payload then keep their
// defaults and are not compared.
struct ParseCase {
  std::string command;
  std::string error;         // empty: parses
  std::string type = {};     // then these
  std::string payload = {};
};

TEST(ParseJobCommand, Cases) {
  // Keys match without regard to case but the type's value does not: TYPE is accepted as a key,
  // extract is refused as a value. Of two type keys the last wins, so EXTRACT followed by bogus is
  // reported as bogus. The bytes in the third row are U+00A0 and U+3000 before the object and
  // U+2028 after it.
  const std::vector<ParseCase> cases = {
      {R"({"type":"EXTRACT","payload":{"subType":"SQL","query":"SELECT 1"}})", "", "EXTRACT",
       R"({"subType":"SQL","query":"SELECT 1"})"},
      // Surrounding white space, Unicode's included, is trimmed.
      {" \n\t{\"type\":\"UPDATE_GATEWAY\"}\r\n ", "", "UPDATE_GATEWAY", ""},
      {"\xc2\xa0\xe3\x80\x80{\"type\":\"UPDATE_GATEWAY\"}\xe2\x80\xa8", "", "UPDATE_GATEWAY", ""},
      // The payload keeps its exact bytes; null is kept as null.
      {R"({"type":"EXTRACT","payload": { "query" : "SELECT 1" , "x":[1, 2]} })", "", "EXTRACT",
       R"({ "query" : "SELECT 1" , "x":[1, 2]})"},
      {R"({"type":"EXTRACT","payload":null})", "", "EXTRACT", "null"},
      {R"({"TYPE":"EXTRACT","Payload":7})", "", "EXTRACT", "7"},
      // The payload's inner structure is not looked at here.
      {R"({"type":"UPDATE_GATEWAY","payload":{"rollbackOnFailure":"yes"}})", "", "UPDATE_GATEWAY",
       R"({"rollbackOnFailure":"yes"})"},
      {R"({"type":"extract"})", "unsupported command type: extract"},
      {R"({"type":"EXTRACT","type":"bogus"})", "unsupported command type: bogus"},
      {R"({"payload":{}})", "command type is required in JSON format"},
      {R"({})", "command type is required in JSON format"},
      {R"({"type":""})", "command type is required in JSON format"},
      {R"({"type":null})", "command type is required in JSON format"},
      {"null", "command type is required in JSON format"},
      {"", "invalid JSON command format: unexpected end of JSON input"},
      {"  \n", "invalid JSON command format: unexpected end of JSON input"},
      {R"({"type":"EXTRACT"} {"type":"EXTRACT"})",
       "invalid JSON command format: invalid character '{' after top-level value"},
      {R"({"type":"UPDATE_GATEWAY","payload":{"rollbackOnFailure":}})",
       "invalid JSON command format: invalid character '}' looking for beginning of value"},
      {R"({"type":5})",
       "invalid JSON command format: json: cannot unmarshal number into Go struct field JobCommand.type of type "
       "lib.CommandType"},
      {R"([])", "invalid JSON command format: json: cannot unmarshal array into Go value of type lib.JobCommand"},
  };
  for (const auto& c : cases) {
    auto r = ParseJobCommand(c.command);
    if (!c.error.empty()) {
      // An assertion that fails ends the whole test, so the rows after the failing one are not
      // tried; the streamed command tells which row it was.
      ASSERT_FALSE(r.ok()) << c.command;
      EXPECT_EQ(r.error().message(), c.error) << c.command;
      // A failed result has no value to look at, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().message();
    EXPECT_EQ(r->Type, c.type) << c.command;
    // Compared as text, not as JSON: a parser that re-serialized the payload would lose the inner
    // spaces of the fourth row and fail here.
    EXPECT_EQ(r->Payload, c.payload) << c.command;
  }
}

// The message seen by callers puts "invalid JSON command format: " before the reader's text;
// cause() must still give the reader's error without that prefix.
TEST(ParseJobCommand, KeepsTheReaderErrorAsCause) {
  auto r = ParseJobCommand("{");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause().message(), "unexpected end of JSON input");
}

// Runs both steps as a job runner would. A parse error comes back through the same Result as a
// payload error, so only the message tells which step failed.
Result<ExtractCommandPayload> extractPayload(const std::string& command) {
  auto cmd = ParseJobCommand(command);
  if (!cmd) return cmd.error();
  return cmd->GetExtractPayload();
}

TEST(GetExtractPayload, Cases) {
  struct Case {
    std::string command;
    std::string error;
  };
  // Shared beginnings of the messages: u is the accessor's own prefix and field the JSON reader's,
  // so an unsupported subtype, which is found after decoding, carries neither.
  const std::string u = "failed to unmarshal EXTRACT payload: ";
  const std::string field = "json: cannot unmarshal ";
  // A missing payload fails in the reader, while null and {} decode to an empty subtype and fail
  // one step later. The timeout must fit an int32: 3000000000 is above 2147483647, and -2147483649
  // is one below the lowest value. A fraction such as 1.5 is refused, not rounded.
  const std::vector<Case> cases = {
      {R"({"type":"EXTRACT"})", u + "unexpected end of JSON input"},
      {R"({"type":"EXTRACT","payload":null})", "unsupported EXTRACT subtype: "},
      {R"({"type":"EXTRACT","payload":{}})", "unsupported EXTRACT subtype: "},
      {R"({"type":"EXTRACT","payload":{"subType":"sql"}})", "unsupported EXTRACT subtype: sql"},
      {R"({"type":"EXTRACT","payload":{"subType":"SQL","timeout":1.5}})",
       u + field + "number 1.5 into Go struct field ExtractCommandPayload.timeout of type int32"},
      {R"({"type":"EXTRACT","payload":{"subType":"SQL","timeout":"30"}})",
       u + field + "string into Go struct field ExtractCommandPayload.timeout of type int32"},
      {R"({"type":"EXTRACT","payload":{"subType":"SQL","timeout":3000000000}})",
       u + field + "number 3000000000 into Go struct field ExtractCommandPayload.timeout of type int32"},
      {R"({"type":"EXTRACT","payload":{"subType":"SQL","timeout":-2147483649}})",
       u + field + "number -2147483649 into Go struct field ExtractCommandPayload.timeout of type int32"},
      {R"({"type":"EXTRACT","payload":{"subType":5}})",
       u + field + "number into Go struct field ExtractCommandPayload.subType of type lib.ExtractSubType"},
      {R"({"type":"EXTRACT","payload":[1]})",
       u + field + "array into Go value of type lib.ExtractCommandPayload"},
      {R"({"type":"EXTRACT","payload":"SELECT 1"})",
       u + field + "string into Go value of type lib.ExtractCommandPayload"},
      {R"({"type":"UPDATE_GATEWAY","payload":{"subType":"SQL"}})", "command type is not EXTRACT: UPDATE_GATEWAY"},
  };
  for (const auto& c : cases) {
    auto r = extractPayload(c.command);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().message(), c.error) << c.command;
  }
}

TEST(GetExtractPayload, FieldsAndDefaults) {
  // The literal is raw, so its backslashes are JSON escapes that the decoder resolves: the query
  // ends in a real newline and the path has single backslashes. The unknown key extra is skipped
  // without an error.
  auto p = extractPayload(
      R"({"type":"EXTRACT","payload":{"subType":"SQL","query":"SELECT \"a\" FROM t WHERE x < 'é'\n",)"
      R"("timeout":-2147483648,"database":"C:\\data\\Pohoda.mdb","extra":{"ignored":true}}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->SubType, "SQL");
  EXPECT_EQ(p->Query, "SELECT \"a\" FROM t WHERE x < '\xc3\xa9'\n");
  // The lowest int32 is still accepted; the table above refuses the number one below it.
  EXPECT_EQ(p->Timeout, -2147483648);
  // The payload has no outputFormat, so this is the default.
  EXPECT_EQ(p->OutputFormat, "jsonl");
  EXPECT_EQ(p->Database, "C:\\data\\Pohoda.mdb");

  struct Case {
    std::string payload;
    std::string format;
    std::int32_t timeout;
  };
  // An empty or null outputFormat gives jsonl, just like a missing one. TIMEOUT and timeout name
  // the same field and the later one wins, so 7 is replaced by 8. A null timeout leaves 0.
  const std::vector<Case> cases = {
      {R"({"subType":"SQL","outputFormat":""})", "jsonl", 0},
      {R"({"subType":"SQL","outputFormat":"csv"})", "csv", 0},
      {R"({"subType":"SQL","OutputFormat":"parquet","TIMEOUT":7,"timeout":8})", "parquet", 8},
      {R"({"subType":"SQL","timeout":2147483647})", "jsonl", 2147483647},
      {R"({"subType":"SQL","timeout":null,"outputFormat":null})", "jsonl", 0},
  };
  for (const auto& c : cases) {
    auto r = extractPayload(R"({"type":"EXTRACT","payload":)" + c.payload + "}");
    ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
    EXPECT_EQ(r->OutputFormat, c.format) << c.payload;
    EXPECT_EQ(r->Timeout, c.timeout) << c.payload;
  }
}

// The flag comes out true even when the payload says false, so a sender cannot switch the rollback
// off.
TEST(GetUpdateGatewayPayload, AlwaysRollsBack) {
  // The pieces that carry a payload begin with a comma, because they are pasted between the type
  // and the closing brace.
  for (const char* payload : {"", R"(,"payload":null)", R"(,"payload":{})", R"(,"payload":{"rollbackOnFailure":false})",
                              R"(,"payload":{"rollbackOnFailure":true,"other":1})"}) {
    auto cmd = ParseJobCommand(std::string(R"({"type":"UPDATE_GATEWAY")") + payload + "}");
    ASSERT_TRUE(cmd.ok()) << payload;
    auto p = cmd->GetUpdateGatewayPayload();
    ASSERT_TRUE(p.ok()) << payload << ": " << p.error().message();
    EXPECT_TRUE(p->RollbackOnFailure) << payload;
  }
}

TEST(GetUpdateGatewayPayload, Errors) {
  // Although a false is overridden, the field must still be a boolean: the string "yes" is an
  // error here, while ParseJobCommand lets it through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"UPDATE_GATEWAY","payload":[1]})",
       "failed to unmarshal UPDATE_GATEWAY payload: json: cannot unmarshal array into Go value of type "
       "lib.UpdateGatewayCommandPayload"},
      {R"({"type":"UPDATE_GATEWAY","payload":{"rollbackOnFailure":"yes"}})",
       "failed to unmarshal UPDATE_GATEWAY payload: json: cannot unmarshal string into Go struct field "
       "UpdateGatewayCommandPayload.rollbackOnFailure of type bool"},
      {R"({"type":"EXTRACT"})", "command type is not UPDATE_GATEWAY: EXTRACT"},
  };
  for (const auto& [command, error] : cases) {
    auto cmd = ParseJobCommand(command);
    ASSERT_TRUE(cmd.ok()) << command;
    auto p = cmd->GetUpdateGatewayPayload();
    ASSERT_FALSE(p.ok()) << command;
    EXPECT_EQ(p.error().message(), error);
  }
  // A hand-built command with an unknown kind is refused by both accessors.
  JobCommand odd{"OTHER", "{}"};
  EXPECT_EQ(odd.GetUpdateGatewayPayload().error().message(), "command type is not UPDATE_GATEWAY: OTHER");
  // The payload {} has no subtype either, but the kind is what gets reported, so it is checked
  // before the subtype.
  EXPECT_EQ(odd.GetExtractPayload().error().message(), "command type is not EXTRACT: OTHER");
}

TEST(DecodeJob, CommandTravelsAsAString) {
  // The command is escaped once more because it is a string inside the job document. Decoding the
  // job removes that layer and leaves plain JSON for ParseJobCommand. The unknown createdAt is
  // ignored.
  auto job = DecodeJob(
      R"({"id":"j-1","status":"PENDING","type":"EXTRACT","payload":"p","createdAt":"ignored",)"
      R"("command":"{\"type\":\"EXTRACT\",\"payload\":{\"subType\":\"SQL\",\"query\":\"SELECT 1\"}}"})");
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->ID, "j-1");
  EXPECT_EQ(job->Status, "PENDING");
  EXPECT_EQ(job->Type, "EXTRACT");
  EXPECT_EQ(job->Payload, "p");
  auto cmd = ParseJobCommand(job->Command);
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  auto p = cmd->GetExtractPayload();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Query, "SELECT 1");
}

TEST(DecodeJob, Errors) {
  // A command sent as a nested object or array is refused, since the field must be a string.
  // DecodeJob returns the reader's messages without a prefix of its own, unlike ParseJobCommand.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"j","command":{"type":"EXTRACT"}})",
       "json: cannot unmarshal object into Go struct field Job.command of type string"},
      {R"({"id":"j","command":["EXTRACT"]})",
       "json: cannot unmarshal array into Go struct field Job.command of type string"},
      {R"({"id":"j"}x)", "invalid character 'x' after top-level value"},
      {R"([{"id":"j"}])", "json: cannot unmarshal array into Go value of type lib.Job"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [doc, error] : cases) {
    auto job = DecodeJob(doc);
    ASSERT_FALSE(job.ok()) << doc;
    EXPECT_EQ(job.error().message(), error) << doc;
  }
}

}  // namespace
}  // namespace velto
