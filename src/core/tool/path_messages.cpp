#include "core/tool/path_messages.hpp"

#include <cstdlib>
#include <system_error>

#include "core/tool/tool_output.hpp"

namespace ow::core {

std::string quoted_path(std::string_view text) {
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
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

std::string_view reason_text(WriteScopeRefusalReason reason) {
  switch (reason) {
    case WriteScopeRefusalReason::DeclinedByOperator: return "declined by the operator";
    case WriteScopeRefusalReason::NotApproved: return "not approved";
    case WriteScopeRefusalReason::DeniedByPolicy: return "denied by permission policy";
    case WriteScopeRefusalReason::DeniedByClassifier: return "denied by the permission classifier";
    case WriteScopeRefusalReason::NoGrantOrRule: return "no grant or rule admits this path";
  }
  return "no grant or rule admits this path";
}

WriteScopeRefusalReport build_write_scope_refusal_report(WriteScopeRefusalSource source, bool not_approved) {
  WriteScopeRefusalReport report;
  switch (source) {
    case WriteScopeRefusalSource::Policy: report.reason = WriteScopeRefusalReason::DeniedByPolicy; break;
    case WriteScopeRefusalSource::Classifier: report.reason = WriteScopeRefusalReason::DeniedByClassifier; break;
    case WriteScopeRefusalSource::NoGrant: report.reason = WriteScopeRefusalReason::NoGrantOrRule; break;
    case WriteScopeRefusalSource::Operator:
      report.reason = not_approved ? WriteScopeRefusalReason::NotApproved : WriteScopeRefusalReason::DeclinedByOperator;
      break;
  }
  report.remedies = {WriteScopeRemedy::AddFilesystemAllowRule, WriteScopeRemedy::UseWritableLocation};
  return report;
}

std::string format_write_scope_refusal(const WriteScopeRefusalReport& report, std::string_view path,
                                       std::string_view project_root) {
  return format_write_scope_refusal_with_reason(path, project_root, reason_text(report.reason), report.remedies);
}

std::string format_write_scope_denial(std::string_view path, std::string_view project_root) {
  return format_write_scope_refusal(build_write_scope_refusal_report(WriteScopeRefusalSource::NoGrant, false), path,
                                    project_root);
}

SearchRootError search_root_error_from(const ToolError& error) {
  using E = SearchRootError;
  if (std::holds_alternative<ToolError::FileNotFound>(error.v)) return {E::NotFound{}};
  if (std::holds_alternative<ToolError::FileNotFoundPath>(error.v)) return {E::NotFoundWith{error.display()}};
  if (std::holds_alternative<ToolError::PermissionDenied>(error.v)) return {E::DeniedByOs{}};
  if (const auto* outside = std::get_if<ToolError::PathOutsideSessionScope>(&error.v)) {
    return {E::OutsideAllowedPaths{outside->path, outside->project_root}};
  }
  if (std::holds_alternative<ToolError::PathTraversal>(error.v)) return {E::EscapesProjectRoot{}};
  return {E::Other{error.display()}};
}

std::string format_search_root_error(std::string_view prefix, std::string_view requested_path,
                                     const SearchRootError& error) {
  const std::string path = quoted_path(requested_path);
  const std::string pushd = tool_display_name(prefix, "pushd");
  using E = SearchRootError;
  return std::visit(
      Overload{
          [&](const E::NotFound&) { return path + " does not exist"; },
          [&](const E::NotFoundWith& e) { return path + " does not exist: " + e.failure; },
          [&](const E::DeniedByOs&) { return path + " permission denied by the operating system"; },
          [&](const E::OutsideAllowedPaths& e) {
            return quoted_path(e.resolved_path) + " is outside the session's allowed paths (session project root: " +
                   e.project_root + "); use " + pushd + " to enter the directory or approve the path";
          },
          [&](const E::EscapesProjectRoot&) {
            return path + " escapes the project root; use " + pushd + " to enter the directory or approve the path";
          },
          [&](const E::Other& e) { return path + ": " + e.failure; },
      },
      error.v);
}

std::expected<std::filesystem::path, std::string> resolve_directory(std::string_view path,
                                                                    const std::filesystem::path& base,
                                                                    std::optional<std::string_view> home) {
  std::string expanded(path);
  if (home && !home->empty()) {
    if (path == "~") {
      expanded = std::string(*home);
    } else if (path.starts_with("~/")) {
      expanded = (std::filesystem::path(*home) / std::string(path.substr(2))).string();
    }
  }
  if (blank(expanded)) return std::unexpected(std::string("path must not be empty"));
  std::filesystem::path candidate(expanded);
  if (!candidate.is_absolute()) candidate = base / candidate;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
  if (ec) return std::unexpected("directory does not exist: " + std::string(path));
  if (!std::filesystem::is_directory(canonical, ec) || ec)
    return std::unexpected("target is not a directory: " + std::string(path));
  return canonical;
}

std::expected<std::filesystem::path, std::string> resolve_directory(std::string_view path,
                                                                    const std::filesystem::path& base) {
  const char* home = std::getenv("HOME");
  return resolve_directory(path, base, home ? std::optional<std::string_view>(home) : std::nullopt);
}

}  // namespace ow::core
