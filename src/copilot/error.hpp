// The two error types of the Copilot bridge: RuntimeError for resolving, installing and probing
// the Copilot CLI, CopilotError for everything the bridge reports to its users. Both own all of
// their data and carry fixed English display texts.
#pragma once

#include "rt/task.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace ow::copilot {

using FailureList = std::vector<std::pair<std::string, std::string>>;

struct RuntimeError {
  struct Download {
    std::string url, message;
  };
  struct ChecksumMismatch {
    std::string artifact, expected, actual;
  };
  struct Extract {
    std::string archive, message;
  };
  struct Io {
    std::filesystem::path path;
    // The operating system's text in the form "No such file or directory (os error 2)", or a
    // fixed cause of ours ("manifest has no copilot digest").
    std::string source;
    int error_number = 0;  // 0 for our own causes
  };
  struct HostUnsupported {
    FailureList failures;
  };
  struct ProbeTimedOut {
    std::string pin_id;
  };
  std::variant<Download, ChecksumMismatch, Extract, Io, HostUnsupported, ProbeTimedOut> kind;

  // The stable snake_case id of the variant ("copilot_runtime_io_error").
  std::string_view code() const;
  std::string display() const;
};

RuntimeError io_error(const std::filesystem::path& path, int error_number);
RuntimeError io_error(const std::filesystem::path& path, const std::error_code& error);
RuntimeError io_cause(const std::filesystem::path& path, std::string cause);
// A blocking task that threw or was cancelled, for the path it worked on.
RuntimeError join_error(const rt::JoinError& failure, const std::filesystem::path& path);
// [("id", "reason"), ...] with each text quoted and escaped.
std::string failure_list_debug(const FailureList& failures);

// How a forwarded model request failed upstream (classified in copilot/upstream_failure.hpp);
// "Auth { status: 401, detail: \"...\" }" in its debug form.
struct UpstreamFailure {
  struct Auth {
    std::uint16_t status = 0;
    std::string detail;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct Transient {
    std::optional<std::uint16_t> status;
    std::optional<std::int64_t> retry_after_seconds;
    std::string detail;
    friend bool operator==(const Transient&, const Transient&) = default;
  };
  struct Rejected {
    std::uint16_t status = 0;
    std::optional<std::string> error_code;
    std::optional<std::string> body_excerpt;
    std::string detail;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Auth, Transient, Rejected> v;
  friend bool operator==(const UpstreamFailure&, const UpstreamFailure&) = default;
};

std::string upstream_failure_debug(const UpstreamFailure& failure);

struct CopilotError {
  struct Runtime {
    std::string code, message;
  };
  struct HomeUnavailable {
    std::string text;
  };
  struct ClientStart {
    std::string text;
  };
  struct TransportClosed {};
  struct Sdk {
    std::string text;
  };
  struct Upstream {
    UpstreamFailure failure;
  };
  struct SessionError {
    std::string error_type, message;
    std::optional<std::int32_t> status_code;
    std::optional<std::string> error_code;
  };
  struct RuntimeCompaction {};
  struct StreamClosed {
    std::string text;
  };
  std::variant<Runtime, HomeUnavailable, ClientStart, TransportClosed, Sdk, Upstream, SessionError, RuntimeCompaction, StreamClosed> kind;

  static CopilotError from_runtime(const RuntimeError& error);
  static CopilotError client_start(std::string detail) { return {ClientStart{std::move(detail)}}; }
  static CopilotError sdk(std::string text) { return {Sdk{std::move(text)}}; }
  static CopilotError stream_closed(std::string text) { return {StreamClosed{std::move(text)}}; }
  bool is_upstream() const { return std::holds_alternative<Upstream>(kind); }
  std::string display() const;
  std::string debug() const;
};

// How a request to the CLI failed, as the protocol layer knows it.
struct SdkError {
  enum class Kind {
    request_failed,     // the CLI answered with an error
    transport_io,       // writing to the CLI failed
    request_cancelled,  // the connection ended while the request waited for its answer
  };
  Kind kind = Kind::request_failed;
  std::string message;
  bool is_transport() const { return kind != Kind::request_failed; }
  const std::string& display() const { return message; }
};

}  // namespace ow::copilot
