#include "copilot/error.hpp"

#include "base/errno_text.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace ow::copilot {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Rust-style debug quoting: double quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_quoted(*value) + ")";
  } else {
    return "Some(" + std::to_string(*value) + ")";
  }
}

}  // namespace

std::string upstream_failure_debug(const UpstreamFailure& failure) {
  using F = UpstreamFailure;
  return std::visit(
      Overload{
          [](const F::Auth& f) { return "Auth { status: " + std::to_string(f.status) + ", detail: " + debug_quoted(f.detail) + " }"; },
          [](const F::Transient& f) {
            return "Transient { status: " + debug_optional(f.status) + ", retry_after_seconds: " + debug_optional(f.retry_after_seconds) +
                   ", detail: " + debug_quoted(f.detail) + " }";
          },
          [](const F::Rejected& f) {
            return "Rejected { status: " + std::to_string(f.status) + ", error_code: " + debug_optional(f.error_code) +
                   ", body_excerpt: " + debug_optional(f.body_excerpt) + ", detail: " + debug_quoted(f.detail) + " }";
          },
      },
      failure.v);
}

std::string failure_list_debug(const FailureList& failures) {
  std::string out = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) out += ", ";
    out += "(" + debug_quoted(failures[i].first) + ", " + debug_quoted(failures[i].second) + ")";
  }
  return out + "]";
}

std::string_view RuntimeError::code() const {
  static constexpr std::string_view kCodes[] = {
      "copilot_runtime_download_failed", "copilot_runtime_checksum_mismatch",
      "copilot_runtime_extract_failed",  "copilot_runtime_io_error",
      "copilot_runtime_host_unsupported", "copilot_runtime_probe_timed_out"};
  return kCodes[kind.index()];
}

std::string RuntimeError::display() const {
  return std::visit(
      Overload{
          [](const Download& e) { return "failed to download Copilot runtime artifact from " + e.url + ": " + e.message; },
          [](const ChecksumMismatch& e) {
            return "Copilot runtime checksum mismatch for " + e.artifact + ": expected " + e.expected + ", got " + e.actual;
          },
          [](const Extract& e) { return "failed to extract Copilot runtime archive " + e.archive + ": " + e.message; },
          [](const Io& e) { return "Copilot runtime cache I/O error at " + e.path.string() + ": " + e.source; },
          [](const HostUnsupported& e) {
            return "no supported Copilot CLI build runs on this host: " + failure_list_debug(e.failures);
          },
          [](const ProbeTimedOut& e) { return "Copilot CLI version probe for " + e.pin_id + " timed out"; },
      },
      kind);
}

RuntimeError io_error(const std::filesystem::path& path, int error_number) {
  return {RuntimeError::Io{path, base::os_error_text(error_number), error_number}};
}

RuntimeError io_error(const std::filesystem::path& path, const std::error_code& error) {
  return {RuntimeError::Io{path, base::os_error_text(error), error.value()}};
}

RuntimeError io_cause(const std::filesystem::path& path, std::string cause) {
  return {RuntimeError::Io{path, std::move(cause), 0}};
}

RuntimeError join_error(const rt::JoinError& failure, const std::filesystem::path& path) {
  return io_cause(path, failure.is_panic() ? "task panicked: " + failure.message : std::string("task was cancelled"));
}

CopilotError CopilotError::from_runtime(const RuntimeError& error) {
  return {Runtime{std::string(error.code()), error.display()}};
}

std::string CopilotError::display() const {
  return std::visit(
      Overload{
          [](const Runtime& e) { return "Copilot runtime acquisition failed (" + e.code + "): " + e.message; },
          [](const HomeUnavailable& e) { return "Copilot CLI home unavailable: " + e.text; },
          [](const ClientStart& e) { return "failed to start Copilot SDK client: " + e.text; },
          [](const TransportClosed&) { return std::string("Copilot client transport closed during session setup"); },
          [](const Sdk& e) { return "Copilot SDK error: " + e.text; },
          [](const Upstream& e) { return "Copilot upstream failure: " + upstream_failure_debug(e.failure); },
          [](const SessionError& e) { return "Copilot session error (" + e.error_type + "): " + e.message; },
          [](const RuntimeCompaction&) {
            return std::string("the Copilot runtime compacted the imported history; Ostrawind owns compaction");
          },
          [](const StreamClosed& e) { return "Copilot event stream closed before terminal outcome: " + e.text; },
      },
      kind);
}

std::string CopilotError::debug() const {
  return std::visit(
      Overload{
          [](const Runtime& e) { return "Runtime { code: " + debug_quoted(e.code) + ", message: " + debug_quoted(e.message) + " }"; },
          [](const HomeUnavailable& e) { return "HomeUnavailable(" + debug_quoted(e.text) + ")"; },
          [](const ClientStart& e) { return "ClientStart(" + debug_quoted(e.text) + ")"; },
          [](const TransportClosed&) { return std::string("TransportClosed"); },
          [](const Sdk& e) { return "Sdk(" + debug_quoted(e.text) + ")"; },
          [](const Upstream& e) { return "Upstream(" + upstream_failure_debug(e.failure) + ")"; },
          [](const SessionError& e) {
            return "SessionError { error_type: " + debug_quoted(e.error_type) + ", message: " + debug_quoted(e.message) +
                   ", status_code: " + debug_optional(e.status_code) + ", error_code: " + debug_optional(e.error_code) + " }";
          },
          [](const RuntimeCompaction&) { return std::string("RuntimeCompaction"); },
          [](const StreamClosed& e) { return "StreamClosed(" + debug_quoted(e.text) + ")"; },
      },
      kind);
}

}  // namespace ow::copilot
