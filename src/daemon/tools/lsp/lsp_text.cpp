#include "daemon/tools/lsp/lsp_text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

#include "base/record/define.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_input.hpp"
#include "lsp/client.hpp"
#include "lsp/position.hpp"

namespace ow::daemon::tools::lsp {

OW_RL_DEFINE(LspInput,
  record<LspInput>("LspInput",
    field<&LspInput::action>("action"),
    field<&LspInput::file>("file"),
    field<&LspInput::line>("line"),
    field<&LspInput::symbol>("symbol"),
    field<&LspInput::query>("query"),
    field<&LspInput::new_name>("new_name"),
    field<&LspInput::apply>("apply"),
    field<&LspInput::timeout_seconds>("timeout_seconds"),
    field<&LspInput::payload>("payload")))

namespace json = boost::json;
using ow::lsp::debug_quoted;
using ow::lsp::LspError;

namespace {

bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

bool one_of(std::string_view action, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), action) != names.end();
}

core::ToolOutput invalid(std::string_view prefix, std::string_view message) {
  return core::invalid_tool_input(prefix, kLspToolName, message);
}

std::optional<std::uint64_t> start_line(const json::value* range) {
  if (!range || !range->is_object()) return std::nullopt;
  const auto* start = range->as_object().if_contains("start");
  if (!start || !start->is_object()) return std::nullopt;
  const auto* line = start->as_object().if_contains("line");
  if (!line) return std::nullopt;
  if (line->is_uint64()) return line->as_uint64();
  if (line->is_int64() && line->as_int64() >= 0) return static_cast<std::uint64_t>(line->as_int64());
  return std::nullopt;
}

std::string path_text(std::string_view uri) {
  if (auto path = ow::lsp::uri_to_path(uri)) return path->string();
  return std::string(uri);
}

bool method_segments_valid(std::string_view method) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = method.find('/', start);
    const std::string_view segment = method.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) return false;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

const std::vector<std::string_view>& lsp_actions() {
  static const std::vector<std::string_view> actions = {
      "diagnostics", "definition", "type_definition", "implementation", "references", "symbols",
      "rename",      "rename_file", "status",         "reload",         "capabilities", "custom_request"};
  return actions;
}

bool is_navigation_action(std::string_view action) {
  return one_of(action, {"definition", "type_definition", "implementation", "references"});
}

std::optional<core::ToolOutput> validate_common(std::string_view prefix, std::string_view action, const LspInput& input) {
  const std::string quoted = debug_quoted(action);
  if (one_of(action, {"definition", "type_definition", "implementation", "references", "rename", "rename_file",
                      "custom_request", "capabilities"}) &&
      missing(input.file))
    return invalid(prefix, "action " + quoted + " requires `file` so a server can be routed");
  if (action == "diagnostics" && missing(input.file))
    return invalid(prefix, "action \"diagnostics\" requires `file` (a path, a glob, or \"*\" for the workspace)");
  if (action == "symbols" && missing(input.file))
    return invalid(prefix, "action \"symbols\" requires `file` (a document path, or \"*\" for workspace mode)");
  if (action == "status" && input.file)
    return invalid(prefix, "action \"status\" takes no `file`; it lists every configured server without spawning");
  if (one_of(action, {"definition", "type_definition", "implementation", "references", "rename"})) {
    if (!input.line) return invalid(prefix, "action " + quoted + " requires `line` (1-indexed) and `symbol` to resolve a position");
    if (missing(input.symbol))
      return invalid(prefix, "action " + quoted +
                                 " rejects `line` without `symbol`; give the symbol text on that line (use `name#N` to "
                                 "pick an occurrence)");
  }
  if (one_of(action, {"rename", "rename_file"}) && missing(input.new_name))
    return invalid(prefix, "action " + quoted + " requires `new_name`");
  if (action == "rename_file" && input.new_name->find_first_of("/\\") != std::string::npos)
    return invalid(prefix, "`new_name` for rename_file must be a bare file name, not a path");
  return std::nullopt;
}

std::expected<CustomRequestPayload, core::ToolOutput> validate_custom_request_payload(std::string_view prefix,
                                                                                      const json::value& payload) {
  using R = std::expected<CustomRequestPayload, core::ToolOutput>;
  if (!payload.is_object()) return R(std::unexpect, invalid(prefix, "`payload` must be an object: {method: string, params?: object}"));
  const auto& object = payload.as_object();
  const auto* method_value = object.if_contains("method");
  if (!method_value || !method_value->is_string())
    return R(std::unexpect, invalid(prefix, "`payload.method` is required and must be a string"));
  const std::string method(method_value->as_string());
  if (method.empty()) return R(std::unexpect, invalid(prefix, "`payload.method` must not be empty"));
  if (method.size() > 128) return R(std::unexpect, invalid(prefix, "`payload.method` is too long (max 128 characters)"));
  if (method == "workspace/executeCommand")
    return R(std::unexpect, invalid(prefix, "`payload.method` " + debug_quoted(method) +
                                                " is blocked: command execution through custom_request is not allowed. "
                                                "Use a navigation action or a shell tool with permission approval instead."));
  for (std::string_view blocked : {"command/", "$/"}) {
    if (method.starts_with(blocked))
      return R(std::unexpect, invalid(prefix, "`payload.method` " + debug_quoted(method) + " is blocked: methods prefixed with " +
                                                  debug_quoted(blocked) +
                                                  " are LSP internals and cannot be sent through custom_request."));
  }
  if (!method_segments_valid(method))
    return R(std::unexpect, invalid(prefix, "`payload.method` " + debug_quoted(method) +
                                                " is not a valid LSP-style method name (expected segments of letters, "
                                                "digits, `_`, `-`, `.` joined by `/`)"));
  json::value params = json::object{};
  if (const auto* p = object.if_contains("params"); p && !p->is_null()) {
    if (!p->is_object()) return R(std::unexpect, invalid(prefix, "`payload.params` must be an object when present"));
    params = *p;
  }
  if (json::serialize(params).size() > 16384)
    return R(std::unexpect, invalid(prefix, "`payload.params` is too large (max 16384 bytes serialized)"));
  return CustomRequestPayload{method, std::move(params)};
}

json::value position_params(std::uint32_t line, std::uint32_t character) {
  return json::object{{"line", line}, {"character", character}};
}

std::string render_location(const json::value& location) {
  std::string uri = "<unknown>";
  const json::value* range = nullptr;
  if (location.is_object()) {
    const auto& o = location.as_object();
    if (const auto* u = o.if_contains("uri"); u && u->is_string()) uri = std::string(u->as_string());
    else if (const auto* t = o.if_contains("targetUri"); t && t->is_string()) uri = std::string(t->as_string());
    range = o.if_contains("range");
    if (!range) range = o.if_contains("targetRange");
  }
  const std::uint64_t line = start_line(range).value_or(0) + 1;
  return path_text(uri) + ":" + std::to_string(start_line(range) ? line : 1);
}

std::string render_symbol_information(const json::value& symbol) {
  std::string name = "<unknown>";
  std::int64_t kind = 0;
  std::optional<std::uint64_t> line;
  std::string uri;
  if (symbol.is_object()) {
    const auto& o = symbol.as_object();
    if (const auto* n = o.if_contains("name"); n && n->is_string()) name = std::string(n->as_string());
    if (const auto* k = o.if_contains("kind"); k && k->is_int64()) kind = k->as_int64();
    else if (k && k->is_uint64()) kind = static_cast<std::int64_t>(k->as_uint64());
    if (const auto* loc = o.if_contains("location"); loc && loc->is_object()) {
      line = start_line(loc->as_object().if_contains("range"));
      if (const auto* u = loc->as_object().if_contains("uri"); u && u->is_string()) uri = std::string(u->as_string());
    }
    if (!line) line = start_line(o.if_contains("range"));
  }
  const std::uint64_t shown = line ? *line + 1 : 1;
  if (!uri.empty())
    return "  " + name + " (kind " + std::to_string(kind) + ") " + path_text(uri) + ":" + std::to_string(shown);
  return "  " + name + " (kind " + std::to_string(kind) + ") line " + std::to_string(shown);
}

std::vector<json::value> locations_from_result(const json::value* result) {
  if (!result) return {};
  if (result->is_array()) return {result->as_array().begin(), result->as_array().end()};
  if (result->is_object()) return {*result};
  return {};
}

namespace {
void walk_symbols(const json::array& list, std::vector<json::value>& out) {
  for (const auto& item : list) {
    out.push_back(item);
    if (item.is_object())
      if (const auto* children = item.as_object().if_contains("children"); children && children->is_array())
        walk_symbols(children->as_array(), out);
  }
}
}  // namespace

std::vector<json::value> flatten_document_symbols(const json::value* result) {
  std::vector<json::value> out;
  if (!result) return out;
  if (result->is_array()) walk_symbols(result->as_array(), out);
  else if (result->is_object()) out.push_back(*result);
  return out;
}

bool navigation_meaningful(const std::optional<json::value>& result) {
  if (!result || result->is_null()) return false;
  return !(result->is_array() && result->as_array().empty());
}

std::string empty_result_text(std::string_view action) {
  if (action == "definition") return "No definition found.";
  if (action == "type_definition") return "No type definition found.";
  if (action == "implementation") return "No implementation found.";
  if (action == "references") return "No references found.";
  if (action == "diagnostics") return "No diagnostics found.";
  return "No results for " + std::string(action) + ".";
}

AnalysisWindow analysis_window(std::chrono::milliseconds remaining, const std::optional<std::string>& override_ms) {
  std::chrono::milliseconds cap(30000);
  if (override_ms) {
    std::uint64_t value = 0;
    const auto* end = override_ms->data() + override_ms->size();
    const auto [ptr, ec] = std::from_chars(override_ms->data(), end, value);
    if (ec == std::errc() && ptr == end && !override_ms->empty()) cap = std::chrono::milliseconds(value);
  }
  if (remaining < std::chrono::milliseconds(0)) remaining = std::chrono::milliseconds(0);
  return AnalysisWindow{std::min(remaining, cap), remaining < cap};
}

core::ToolOutput deadline_expired_output(std::string_view prefix) {
  return core::ToolOutput::error(core::tool_display_name(prefix, kLspToolName) +
                                 " invocation deadline expired before the request could be sent");
}

core::ToolOutput lsp_error_output(std::string_view prefix, const LspError& error, const std::optional<std::string>& file) {
  const std::string grep = core::tool_display_name(prefix, "grep");
  if (error.as<LspError::Timeout>()) return core::tool_error(core::ToolError{core::ToolError::Timeout{}});
  if (const auto* unsupported = error.as<LspError::Unsupported>()) {
    std::string hint;
    if (file && unsupported->method != "textDocument/documentSymbol")
      hint = "Try `" + core::tool_display_name(prefix, kLspToolName) + "` `symbols` on `" + *file + "` or `" + grep +
             "` text search instead.";
    else
      hint = "Try `" + grep + "` text search instead.";
    std::string message = "language server `" + unsupported->server_id + "` does not support `" + unsupported->method + "`";
    message += unsupported->message.empty() ? ". " + hint : " (" + unsupported->message + "). " + hint;
    return core::tool_error(core::ToolError{core::ToolError::Unavailable{message}});
  }
  if (const auto* missing_server = error.as<LspError::Other>()) {
    std::string message = missing_server->message;
    if (!missing_server->missing_programs.empty())
      message += ". if the operator has not provided guidance, ask the operator whether to install it";
    return core::tool_error(core::ToolError{core::ToolError::Unavailable{message}});
  }
  if (error.as<LspError::InvalidPosition>() || error.as<LspError::InvalidWorkspaceEdit>())
    return invalid(prefix, error.display());
  return core::tool_error(core::ToolError{core::ToolError::Unavailable{error.display()}});
}

std::string recent_failures_block(std::vector<FailureGroup> groups) {
  if (groups.empty()) return {};
  std::stable_sort(groups.begin(), groups.end(), [](const FailureGroup& a, const FailureGroup& b) {
    if (a.events.empty() || b.events.empty()) return a.events.empty() && !b.events.empty();
    return a.events.back().occurred_at < b.events.back().occurred_at;
  });
  std::string out = "Recent failures (bounded, daemon lifetime):\n";
  const std::size_t shown = std::min<std::size_t>(groups.size(), 16);
  for (std::size_t i = 0; i < shown; ++i) {
    const FailureGroup& group = groups[groups.size() - 1 - i];
    if (group.events.empty()) continue;
    const FailureEvent& last = group.events.back();
    base::Timestamp whole = last.occurred_at;
    whole.nanos = 0;
    out += "- " + group.server_id + " (root " + group.root + "): last " + last.kind + " in " + last.phase + " at " +
           base::format_rfc3339(whole) + " (" + std::to_string(group.events.size()) + " retained)\n";
  }
  if (groups.size() > 16)
    out += "- \u2026 " + std::to_string(groups.size() - 16) + " more identity histories omitted (bounded display)\n";
  return out;
}

}  // namespace ow::daemon::tools::lsp
