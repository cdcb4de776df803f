/*
 * Turns the cloud's JSON into typed jobs and commands, in two stages. ParseJobCommand reads the
 * outer object, checks its type and keeps the payload as raw JSON text. The payload getters decode
 * that text later, and each refuses a command of the other type. Failures come back as errors, so
 * a caller holds either a checked value or a reason.
 */
#include "jobs/command.h"

#include "core/strings.h"

namespace velto {

json::Record jobRecord(Job& job) {
  json::Record r("lib.Job");
  r.field("id", job.ID)
      .field("command", job.Command)
      .field("status", job.Status)
      .field("type", job.Type)
      .field("payload", job.Payload);
  return r;
}

Result<Job> DecodeJob(std::string_view document) {
  Job job;
  if (Error e = json::unmarshal(document, jobRecord(job))) return e;
  return job;
}

Result<JobCommand> ParseJobCommand(std::string_view command) {
  JobCommand cmd;
  json::Record r("lib.JobCommand");
  // The payload stays undecoded because its shape depends on the type, which is known only once
  // this object has been read.
  r.field("type", cmd.Type, "lib.CommandType").rawField("payload", cmd.Payload);
  if (Error e = json::unmarshal(trimSpace(command), r)) {
    return Error::wrapWithText(fmt::format("invalid JSON command format: {}", e.message()), e);
  }
  if (cmd.Type.empty()) return Error::make("command type is required in JSON format");
  if (cmd.Type != CommandTypeExtract && cmd.Type != CommandTypeUpdateGateway) {
    return errorf("unsupported command type: {}", cmd.Type);
  }
  return cmd;
}

Result<ExtractCommandPayload> JobCommand::GetExtractPayload() const {
  if (Type != CommandTypeExtract) return errorf("command type is not EXTRACT: {}", Type);
  ExtractCommandPayload p;
  json::Record r("lib.ExtractCommandPayload");
  r.field("subType", p.SubType, "lib.ExtractSubType")
      .field("query", p.Query)
      .field("timeout", p.Timeout)
      .field("outputFormat", p.OutputFormat)
      .field("database", p.Database);
  // An absent payload is decoded too, and fails as empty input.
  if (Error e = json::unmarshal(Payload, r)) {
    return Error::wrapWithText(fmt::format("failed to unmarshal EXTRACT payload: {}", e.message()), e);
  }
  if (p.SubType != ExtractSubTypeSQL) return errorf("unsupported EXTRACT subtype: {}", p.SubType);
  // Filled in after decoding, so a missing format and an explicit empty one both become "jsonl".
  if (p.OutputFormat.empty()) p.OutputFormat = DefaultOutputFormat;
  return p;
}

Result<UpdateGatewayCommandPayload> JobCommand::GetUpdateGatewayPayload() const {
  if (Type != CommandTypeUpdateGateway) return errorf("command type is not UPDATE_GATEWAY: {}", Type);
  UpdateGatewayCommandPayload p;
  // Unlike an extract, an update may come without a payload. One that is present must still
  // decode, even though its only field is overwritten below.
  if (!Payload.empty()) {
    json::Record r("lib.UpdateGatewayCommandPayload");
    r.field("rollbackOnFailure", p.RollbackOnFailure);
    if (Error e = json::unmarshal(Payload, r)) {
      return Error::wrapWithText(fmt::format("failed to unmarshal UPDATE_GATEWAY payload: {}", e.message()), e);
    }
  }
  // An update always rolls back on failure, whatever the cloud asked for.
  p.RollbackOnFailure = true;
  return p;
}

}  // namespace velto
