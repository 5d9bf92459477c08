// ToolError: the closed set of failure kinds tools report. A tool failure is never raised
// past the call: the tool framework turns it into an error output whose text is display().
// Also the text of a write-scope refusal, which tells the model why a write was refused and
// what the operator could do about it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

namespace tool_error_kinds {

struct FileNotFound { friend bool operator==(const FileNotFound&, const FileNotFound&) = default; };
struct FileNotFoundPath {
  std::string path;
  bool parent_exists = false;
  std::vector<std::string> nearest;   // nearest existing entries, offered as hints
  friend bool operator==(const FileNotFoundPath&, const FileNotFoundPath&) = default;
};
struct PermissionDenied { friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default; };
struct PathOutsideSessionScope {
  std::string path;
  std::string project_root;
  friend bool operator==(const PathOutsideSessionScope&, const PathOutsideSessionScope&) = default;
};
struct PathTraversal { friend bool operator==(const PathTraversal&, const PathTraversal&) = default; };
struct EditFailed { friend bool operator==(const EditFailed&, const EditFailed&) = default; };
struct ShellFailed { friend bool operator==(const ShellFailed&, const ShellFailed&) = default; };
struct TodoBlocked { friend bool operator==(const TodoBlocked&, const TodoBlocked&) = default; };
struct TodoNotFound { friend bool operator==(const TodoNotFound&, const TodoNotFound&) = default; };
struct InvalidInput { friend bool operator==(const InvalidInput&, const InvalidInput&) = default; };
struct Timeout { friend bool operator==(const Timeout&, const Timeout&) = default; };
struct JobLimitReached { friend bool operator==(const JobLimitReached&, const JobLimitReached&) = default; };
struct ShellJobInFlight { friend bool operator==(const ShellJobInFlight&, const ShellJobInFlight&) = default; };
struct Unavailable {
  std::string reason;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct AgentBlockDenied {
  std::string path;
  std::string reason;
  friend bool operator==(const AgentBlockDenied&, const AgentBlockDenied&) = default;
};
struct WasmTimeout {
  std::string extension;
  friend bool operator==(const WasmTimeout&, const WasmTimeout&) = default;
};
struct WasmMemory {
  std::string extension;
  std::uint64_t cap_bytes = 0;
  friend bool operator==(const WasmMemory&, const WasmMemory&) = default;
};
struct ModelQueryTimeout { friend bool operator==(const ModelQueryTimeout&, const ModelQueryTimeout&) = default; };
struct ModelQueryProviderError {
  friend bool operator==(const ModelQueryProviderError&, const ModelQueryProviderError&) = default;
};
struct ModelQueryReturnedToolUse {
  friend bool operator==(const ModelQueryReturnedToolUse&, const ModelQueryReturnedToolUse&) = default;
};
struct ModelQueryUnknownModel {
  friend bool operator==(const ModelQueryUnknownModel&, const ModelQueryUnknownModel&) = default;
};
struct ModelQueryResponseTooLarge {
  friend bool operator==(const ModelQueryResponseTooLarge&, const ModelQueryResponseTooLarge&) = default;
};
struct NetworkError {
  std::string message;
  friend bool operator==(const NetworkError&, const NetworkError&) = default;
};
struct NetworkTimeout { friend bool operator==(const NetworkTimeout&, const NetworkTimeout&) = default; };
struct InternalError {
  std::string message;
  friend bool operator==(const InternalError&, const InternalError&) = default;
};
struct McpServerUnavailable {
  std::string server_name;
  std::string state;   // a readable phrase such as "disconnected: connection refused"
  friend bool operator==(const McpServerUnavailable&, const McpServerUnavailable&) = default;
};
struct DestinationExists {
  std::string path;
  friend bool operator==(const DestinationExists&, const DestinationExists&) = default;
};
struct HttpStatus {
  std::uint16_t status = 0;
  friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
};

using Kinds = std::variant<FileNotFound, FileNotFoundPath, PermissionDenied, PathOutsideSessionScope, PathTraversal,
                           EditFailed, ShellFailed, TodoBlocked, TodoNotFound, InvalidInput, Timeout,
                           JobLimitReached, ShellJobInFlight, Unavailable, AgentBlockDenied, WasmTimeout,
                           WasmMemory, ModelQueryTimeout, ModelQueryProviderError, ModelQueryReturnedToolUse,
                           ModelQueryUnknownModel, ModelQueryResponseTooLarge, NetworkError, NetworkTimeout,
                           InternalError, McpServerUnavailable, DestinationExists, HttpStatus>;

}  // namespace tool_error_kinds

struct ToolError {
  using FileNotFound = tool_error_kinds::FileNotFound;
  using FileNotFoundPath = tool_error_kinds::FileNotFoundPath;
  using PermissionDenied = tool_error_kinds::PermissionDenied;
  using PathOutsideSessionScope = tool_error_kinds::PathOutsideSessionScope;
  using PathTraversal = tool_error_kinds::PathTraversal;
  using EditFailed = tool_error_kinds::EditFailed;
  using ShellFailed = tool_error_kinds::ShellFailed;
  using TodoBlocked = tool_error_kinds::TodoBlocked;
  using TodoNotFound = tool_error_kinds::TodoNotFound;
  using InvalidInput = tool_error_kinds::InvalidInput;
  using Timeout = tool_error_kinds::Timeout;
  using JobLimitReached = tool_error_kinds::JobLimitReached;
  using ShellJobInFlight = tool_error_kinds::ShellJobInFlight;
  using Unavailable = tool_error_kinds::Unavailable;
  using AgentBlockDenied = tool_error_kinds::AgentBlockDenied;
  using WasmTimeout = tool_error_kinds::WasmTimeout;
  using WasmMemory = tool_error_kinds::WasmMemory;
  using ModelQueryTimeout = tool_error_kinds::ModelQueryTimeout;
  using ModelQueryProviderError = tool_error_kinds::ModelQueryProviderError;
  using ModelQueryReturnedToolUse = tool_error_kinds::ModelQueryReturnedToolUse;
  using ModelQueryUnknownModel = tool_error_kinds::ModelQueryUnknownModel;
  using ModelQueryResponseTooLarge = tool_error_kinds::ModelQueryResponseTooLarge;
  using NetworkError = tool_error_kinds::NetworkError;
  using NetworkTimeout = tool_error_kinds::NetworkTimeout;
  using InternalError = tool_error_kinds::InternalError;
  using McpServerUnavailable = tool_error_kinds::McpServerUnavailable;
  using DestinationExists = tool_error_kinds::DestinationExists;
  using HttpStatus = tool_error_kinds::HttpStatus;

  tool_error_kinds::Kinds v;

  // Defined in tool_error.cpp, so that a file copying or comparing tool errors does not
  // instantiate these again. Built from a kind: ToolError{ToolError::InvalidInput{}}.
  ToolError() = default;
  template <class K>
    requires std::is_constructible_v<decltype(v), K&&> && (!std::is_same_v<std::remove_cvref_t<K>, ToolError>)
  ToolError(K&& kind) : v(std::forward<K>(kind)) {}   // NOLINT: built from their kinds
  ToolError(const ToolError&);
  ToolError(ToolError&&) noexcept;
  ToolError& operator=(const ToolError&);
  ToolError& operator=(ToolError&&) noexcept;
  ~ToolError();

  // The text the model reads in the error tool output.
  std::string display() const;
  friend bool operator==(const ToolError&, const ToolError&);
};
OW_RL_DECLARE(ToolError);

enum class WriteScopeRemedy : std::uint8_t { AddFilesystemAllowRule = 0, UseWritableLocation = 1 };

// "write refused: {reason}. Path: {path}. Project root: {root}. Remedies:" and one sentence
// per remedy, all on one line. Texts are inserted unchanged.
std::string format_write_scope_refusal_with_reason(std::string_view path, std::string_view project_root,
                                                   std::string_view reason,
                                                   std::span<const WriteScopeRemedy> remedies);
// The reason "no grant or rule admits this path" with both remedies.
std::string format_write_scope_refusal(std::string_view path, std::string_view project_root);

}  // namespace ow::core
