#include "core/error/tool_error.hpp"

namespace ow::core {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string file_not_found_path(const ToolError::FileNotFoundPath& e) {
  if (!e.parent_exists) return "file not found: " + e.path + " (parent does not exist)";
  if (e.nearest.empty()) return "file not found: " + e.path;
  std::string entries;
  for (const auto& n : e.nearest) {
    if (!entries.empty()) entries += ", ";
    entries += n;
  }
  return "file not found: " + e.path + " (parent exists; nearest entries: " + entries + ")";
}

}  // namespace

// The moves are as noexcept as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<decltype(ToolError::v)>);
static_assert(std::is_nothrow_move_assignable_v<decltype(ToolError::v)>);

ToolError::ToolError(const ToolError&) = default;
ToolError::ToolError(ToolError&&) noexcept = default;
// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
ToolError& ToolError::operator=(const ToolError& other) {
  if (this != &other) *this = ToolError(other);
  return *this;
}
ToolError& ToolError::operator=(ToolError&&) noexcept = default;
ToolError::~ToolError() = default;
bool operator==(const ToolError& a, const ToolError& b) { return a.v == b.v; }

std::string ToolError::display() const {
  using S = std::string;
  return std::visit(
      Overload{
          [](const FileNotFound&) -> S { return "file not found"; },
          [](const FileNotFoundPath& e) -> S { return file_not_found_path(e); },
          [](const PermissionDenied&) -> S { return "permission denied"; },
          [](const PathOutsideSessionScope& e) -> S {
            return "path outside session scope: " + e.path + " (session project root: " + e.project_root + ")";
          },
          [](const PathTraversal&) -> S { return "path traversal outside project root"; },
          [](const EditFailed&) -> S { return "edit failed to apply"; },
          [](const ShellFailed&) -> S { return "shell command failed"; },
          [](const TodoBlocked&) -> S { return "todo is blocked by another todo"; },
          [](const TodoNotFound&) -> S { return "todo not found"; },
          [](const InvalidInput&) -> S { return "invalid input"; },
          [](const Timeout&) -> S { return "operation timed out"; },
          [](const JobLimitReached&) -> S { return "job limit reached"; },
          [](const ShellJobInFlight&) -> S { return "a shell job is already in flight"; },
          [](const Unavailable& e) -> S { return "operation not available in this context: " + e.reason; },
          [](const AgentBlockDenied& e) -> S { return "agentblock denied access: " + e.reason; },
          [](const WasmTimeout& e) -> S { return "WASM extension timed out: " + e.extension; },
          [](const WasmMemory& e) -> S {
            return "WASM extension exceeded memory cap: " + e.extension + " (" + std::to_string(e.cap_bytes) +
                   " bytes)";
          },
          [](const ModelQueryTimeout&) -> S { return "model_query timed out"; },
          [](const ModelQueryProviderError&) -> S { return "model_query provider error"; },
          [](const ModelQueryReturnedToolUse&) -> S { return "model_query response contained tool_use block"; },
          [](const ModelQueryUnknownModel&) -> S { return "model_query: unknown model"; },
          [](const ModelQueryResponseTooLarge&) -> S { return "model_query response exceeded output cap"; },
          [](const NetworkError& e) -> S { return "network error: " + e.message; },
          [](const NetworkTimeout&) -> S { return "network request timed out"; },
          [](const InternalError& e) -> S { return "internal error: " + e.message; },
          [](const McpServerUnavailable& e) -> S { return "MCP server '" + e.server_name + "' is " + e.state; },
          [](const DestinationExists& e) -> S {
            return "destination already exists: " + e.path + " (nothing was changed)";
          },
          [](const HttpStatus& e) -> S { return "http request failed with status " + std::to_string(e.status); },
      },
      v);
}

std::string format_write_scope_refusal_with_reason(std::string_view path, std::string_view project_root,
                                                   std::string_view reason,
                                                   std::span<const WriteScopeRemedy> remedies) {
  std::string out = "write refused: ";
  out.append(reason).append(". Path: ").append(path).append(". Project root: ").append(project_root);
  out += ". Remedies:";
  for (WriteScopeRemedy r : remedies) {
    if (r == WriteScopeRemedy::AddFilesystemAllowRule) {
      out += " Add a `filesystem.allow` rule only if the operator approves it. For writes, use `path: /dir{,/**}` "
             "and `access: [write]`; edits normally need `access: [read, write]`.";
    } else {
      out += " Alternatively, use a location already writable in this session, such as the project root or its "
             "`.worktrees/` directory when policy and operating-system permissions permit.";
    }
  }
  return out;
}

std::string format_write_scope_refusal(std::string_view path, std::string_view project_root) {
  static constexpr WriteScopeRemedy kBoth[] = {WriteScopeRemedy::AddFilesystemAllowRule,
                                               WriteScopeRemedy::UseWritableLocation};
  return format_write_scope_refusal_with_reason(path, project_root, "no grant or rule admits this path", kBoth);
}

}  // namespace ow::core
