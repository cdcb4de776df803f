/*
 * Turns a failed COM call into an error whose kind can be tested without reading its text, and a
 * deadline into ADO's whole seconds.
 */
#include "db/ado_rules.h"

#include <fmt/format.h>

#include <limits>

namespace velto::db::ado {

Error comFailure(std::uint32_t code, std::string text, bool ownWords) {
  ErrorKind kind = ErrorKind::Other;
  // The code is tested before the text, so a missing provider keeps its kind even when no
  // description came with it.
  if (code == adErrProviderNotFound || code == hrClassNotRegistered || code == hrInvalidClassString) {
    kind = ErrorKind::ProviderNotFound;
  } else if (code == hrUnspecified && !ownWords) {
    kind = ErrorKind::ProviderUnspecified;
  } else if (text.empty()) {
    kind = ErrorKind::Undescribed;
  }
  std::string message = text.empty() ? fmt::format("0x{:08X}", code) : fmt::format("{} (0x{:08X})", text, code);
  return Error::make(std::move(message), kind);
}

long commandTimeoutSeconds(std::optional<std::chrono::steady_clock::time_point> deadline,
                           std::chrono::steady_clock::time_point now) {
  if (!deadline) return 0;
  if (*deadline <= now) return 1;
  // Rounding up turns 1.2 seconds left into 2, so ADO does not give up before the deadline.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - now).count();
  // ADO's CommandTimeout is a 32-bit long.
  constexpr long long most = std::numeric_limits<std::int32_t>::max();
  return static_cast<long>(left > most ? most : left);
}

}  // namespace velto::db::ado
