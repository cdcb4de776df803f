// Job records as the cloud sends them, the command each job carries as JSON
// text, and the typed payloads of the two command kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

namespace velto {

class JobManager;

// The command kinds, compared exactly and with letter case.
using CommandType = std::string;
inline constexpr std::string_view CommandTypeExtract = "EXTRACT";
inline constexpr std::string_view CommandTypeUpdateGateway = "UPDATE_GATEWAY";

using ExtractSubType = std::string;
inline constexpr std::string_view ExtractSubTypeSQL = "SQL";

struct Job {
  std::string ID;       // "id"
  std::string Command;  // "command": a JobCommand's JSON text inside a JSON string
  std::string Status;   // "status"
  std::string Type;     // "type", carried only
  std::string Payload;  // "payload", carried only
};

// Binds a Job's fields for decoding (alone, or as the element of a job list).
json::Record jobRecord(Job& job);

// Decodes one job document: the whole input must be one JSON value.
Result<Job> DecodeJob(std::string_view document);

// The output format of an extract whose payload names none.
inline constexpr std::string_view DefaultOutputFormat = "jsonl";

struct ExtractCommandPayload {
  ExtractSubType SubType;    // "subType", must be "SQL"
  std::string Query;         // "query"
  std::int32_t Timeout = 0;  // "timeout", seconds; 0 or less means none
  std::string OutputFormat;  // "outputFormat", "jsonl" when empty
  std::string Database;      // "database", replaces the configured one
};

struct UpdateGatewayCommandPayload {
  bool RollbackOnFailure = false;  // "rollbackOnFailure"; always true once read
};

struct JobCommand {
  CommandType Type;     // "type"
  std::string Payload;  // "payload": exact bytes; empty when missing, "null" when null

  Result<ExtractCommandPayload> GetExtractPayload() const;
  Result<UpdateGatewayCommandPayload> GetUpdateGatewayPayload() const;
};

// Trims Unicode white space, decodes one JSON object and checks the kind.
Result<JobCommand> ParseJobCommand(std::string_view command);

// One submitted job as the job manager queues it and hands it to a worker.
// It owns what it refers to: a job's task may run on after the run loop that
// submitted it has begun to end.
struct JobOpts {
  std::shared_ptr<const Config> CFG;
  velto::Job Job;
  // The manager that runs the job (an update job drains and resumes it); may
  // be null.
  std::shared_ptr<velto::JobManager> JobManager;
};

}  // namespace velto
