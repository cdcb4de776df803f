// Job documents and commands: the input as a job document, as a list of jobs
// (the poll's answer), and as a command text with its payload accessors.
// Every outcome is one of the texts the cloud is told, and what is accepted
// has the shape the callers rely on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "jobs/command.h"
#include "support.h"

using velto::fuzz::check;
namespace json = velto::json;

namespace {

// substr cuts the length to what s has, so an s shorter than p compares unequal instead of reading
// past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Go's unicode.IsSpace over runes read as utf8.DecodeRune reads them.
bool isGoSpace(std::string_view s, std::size_t at, std::size_t len) {
  // The caller passes the length of a well-formed character. One byte means ASCII, so only the six
  // ASCII blanks count here; longer ones are compared as whole encodings below.
  if (len == 1) return std::string_view("\t\n\v\f\r ").find(s[at]) != std::string_view::npos;
  static const std::string_view spaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A"};
  for (const auto sp : spaces) {
    if (s.substr(at, len) == sp) return true;
  }
  return false;
}

// strings.TrimSpace: an ill-formed byte is RuneError, which is no space.
std::string_view goTrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = velto::fuzz::wellFormedAt(s, begin);
    // A length of 0 marks an ill-formed byte, which ends the trimming just as a visible character
    // does.
    if (n == 0 || !isGoSpace(s, begin, n)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = 0;
    // UTF-8 cannot be decoded backwards, so suffixes of 1 to 4 bytes are tried until one is
    // exactly a single character. For a trailing E3 80 80, k = 1 and k = 2 start on a continuation
    // byte and fail, and k = 3 matches. The bound end - begin keeps the search out of the part
    // already trimmed.
    for (std::size_t k = 1; k <= 4 && k <= end - begin; ++k) {
      if (velto::fuzz::wellFormedAt(s, end - k) == k) {
        n = k;
        break;
      }
    }
    if (n == 0 || !isGoSpace(s, end - n, n)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// Accepts the message forms of Go's encoding/json: two for syntax errors, one for a value of the
// wrong type.
bool isSyntaxOrTypeError(std::string_view m) {
  return m == "unexpected end of JSON input" || startsWith(m, "invalid character '") ||
         startsWith(m, "json: cannot unmarshal ");
}

void checkJobDocument(std::string_view in) {
  auto job = velto::DecodeJob(in);
  // A separate parse of the same text, so that an accepted job can be held against the kind of the
  // document's root.
  auto doc = json::parse(in);
  if (!job) {
    check(isSyntaxOrTypeError(job.error().message()), "job decode error text", job.error().message());
    return;
  }
  // Decoded only from a document that is an object (or null, which leaves it empty).
  check(doc.ok() && (doc->root().kind() == json::Kind::Object || doc->root().kind() == json::Kind::Null),
        "job decoded from a non-object", in);
}

void checkJobList(std::string_view in) {
  // Text that does not parse has no root to decode, so the check ends there.
  auto doc = json::parse(in, json::Mode::FirstValue);
  if (!doc) return;
  std::vector<velto::Job> jobs;
  velto::Error e = json::decodeArray(doc->root(), "[]lib.Job", {}, [&](const json::Value& v, const json::FieldContext& f) {
    velto::Job job;
    if (velto::Error err = velto::jobRecord(job).decodeAt(v, f)) return err;
    // A job is added only after it decoded without error, so on success the count must equal the
    // array's length.
    jobs.push_back(std::move(job));
    return velto::Error();
  });
  if (e) {
    check(startsWith(e.message(), "json: cannot unmarshal "), "job list error text", e.message());
    return;
  }
  const json::Value root = doc->root();
  // The condition picks between two rules: null must give no jobs, and anything else must be an
  // array with one job per element, so [{},{}] must give two.
  check(root.kind() == json::Kind::Null ? jobs.empty() : root.kind() == json::Kind::Array && jobs.size() == root.size(),
        "job list length", in);
}

void checkCommand(std::string_view in) {
  // The trim is compared with the separate model above before the parser's own results are looked
  // at.
  check(velto::trimSpace(in) == goTrimSpace(in), "command text trimmed unlike Go's TrimSpace", in);
  auto cmd = velto::ParseJobCommand(in);
  if (!cmd) {
    const std::string& m = cmd.error().message();
    // A wrapped JSON error is checked in two parts: the fixed prefix, then the rest as a syntax or
    // type error.
    check(m == "command type is required in JSON format" || startsWith(m, "unsupported command type: ") ||
              (startsWith(m, "invalid JSON command format: ") &&
               isSyntaxOrTypeError(std::string_view(m).substr(std::string_view("invalid JSON command format: ").size()))),
          "command error text", m);
    return;
  }
  check(cmd->Type == velto::CommandTypeExtract || cmd->Type == velto::CommandTypeUpdateGateway, "command type", cmd->Type);
  // The payload is the exact text of a member's value, itself a document.
  if (!cmd->Payload.empty()) {
    check(json::parse(cmd->Payload).ok(), "payload is not a JSON value", cmd->Payload);
    // The payload must occur in the input byte for byte; one written out anew with other spacing
    // or escapes would fail here.
    check(in.find(cmd->Payload) != std::string_view::npos, "payload is not the input's text", cmd->Payload);
  }

  // Both accessors are called whatever the type, so each is also tried on the kind it must refuse.
  auto extract = cmd->GetExtractPayload();
  if (cmd->Type != velto::CommandTypeExtract) {
    check(!extract && extract.error().message() == "command type is not EXTRACT: " + cmd->Type, "extract kind check",
          cmd->Type);
  } else if (extract) {
    // An accepted payload must have an output format, even where the input names none.
    check(extract->SubType == "SQL" && !extract->OutputFormat.empty(), "extract payload accepted", cmd->Payload);
  } else {
    const std::string& m = extract.error().message();
    check(startsWith(m, "unsupported EXTRACT subtype: ") ||
              (startsWith(m, "failed to unmarshal EXTRACT payload: ") &&
               isSyntaxOrTypeError(std::string_view(m).substr(std::string_view("failed to unmarshal EXTRACT payload: ").size()))),
          "extract payload error text", m);
  }

  auto update = cmd->GetUpdateGatewayPayload();
  if (cmd->Type != velto::CommandTypeUpdateGateway) {
    check(!update && update.error().message() == "command type is not UPDATE_GATEWAY: " + cmd->Type,
          "update kind check", cmd->Type);
  } else if (update) {
    check(update->RollbackOnFailure, "an update that does not roll back");
  } else {
    // Only type errors are allowed, unlike for EXTRACT: a payload that is not empty has already
    // been shown to parse.
    check(startsWith(update.error().message(), "failed to unmarshal UPDATE_GATEWAY payload: json: cannot unmarshal "),
          "update payload error text", update.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fuzzer's bytes carry no closing NUL, so the view takes its length from size; NUL bytes
  // inside stay part of the input.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkJobDocument(in);
  checkJobList(in);
  checkCommand(in);
  // A job's command is a command text too.
  if (auto job = velto::DecodeJob(in); job && !job->Command.empty()) checkCommand(job->Command);
  // Failures are raised through check, not through the return value; 0 lets libFuzzer keep the
  // input in its corpus.
  return 0;
}
