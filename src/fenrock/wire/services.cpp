#include "fenrock/wire/services.hpp"

#include <fmt/format.h>

namespace ow::fenrock::wire {

namespace {

// The found text as a quoted string: quotes and backslashes escaped, control characters as
// escapes, so a hostile kind cannot break the line it is shown on.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\u{{{:x}}}", byte);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view FenrockPrincipal::kind() const {
  switch (v.index()) {
    case 0: return "human";
    case 1: return "daemon_session";
    default: return "machine_client";
  }
}

std::string BootstrapValidationError::display() const {
  if (const auto* kind = std::get_if<UnexpectedKind>(&error))
    return "unexpected bootstrap document kind: expected \"fenrock_services_bootstrap\", got " + debug_quoted(kind->found);
  return fmt::format("unsupported bootstrap document version: expected 1, got {}",
                     std::get<UnsupportedVersion>(error).found);
}

std::expected<void, BootstrapValidationError> validate_bootstrap_document(const FenrockServicesBootstrap& document) {
  if (document.kind != kBootstrapDocumentKind)
    return std::unexpected(BootstrapValidationError{BootstrapValidationError::UnexpectedKind{document.kind}});
  if (document.version != kBootstrapDocumentVersion)
    return std::unexpected(BootstrapValidationError{BootstrapValidationError::UnsupportedVersion{document.version}});
  return {};
}

}  // namespace ow::fenrock::wire
