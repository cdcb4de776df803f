// The ADO client's rules that need no COM: the error of a failed call, keyed
// by its HRESULT, and the command time-out for a deadline. Plain functions,
// built on every platform so that they are tested everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace velto::db::ado {

// HRESULTs the diagnostics key on (adoint.h, winerror.h).
inline constexpr std::uint32_t adErrProviderNotFound = 0x800A0E7A;
inline constexpr std::uint32_t hrClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG
inline constexpr std::uint32_t hrInvalidClassString = 0x800401F3;  // CO_E_CLASSSTRING
inline constexpr std::uint32_t hrUnspecified = 0x80004005;         // E_FAIL

// The error of a failed call with HRESULT `code`: `text` followed by the code
// as " (0x%08X)", or the code alone when there is no text. `ownWords` tells
// whether the text is the provider's own description rather than the
// system's text for the code. The kind (ErrorKind::ProviderNotFound,
// ProviderUnspecified, Undescribed) is what the diagnostics test, whatever
// the language of the text.
Error comFailure(std::uint32_t code, std::string text, bool ownWords);

// CommandTimeout for a statement that must end by `deadline`: the whole
// seconds left, rounded up, at least 1 (ADO takes 0 as no limit); 0 when
// there is no deadline.
long commandTimeoutSeconds(std::optional<std::chrono::steady_clock::time_point> deadline,
                           std::chrono::steady_clock::time_point now);

}  // namespace velto::db::ado
