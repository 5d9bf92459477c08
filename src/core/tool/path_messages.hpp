// The fixed sentences that tell the model why a path was refused: the write-scope refusal,
// the search-root error of grep and glob, and the directory resolution of pushd.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/tool_error.hpp"

namespace ow::core {

enum class WriteScopeRefusalSource : std::uint8_t { Operator = 0, Policy = 1, Classifier = 2, NoGrant = 3 };

enum class WriteScopeRefusalReason : std::uint8_t {
  DeclinedByOperator = 0,
  NotApproved = 1,
  DeniedByPolicy = 2,
  DeniedByClassifier = 3,
  NoGrantOrRule = 4,
};
std::string_view reason_text(WriteScopeRefusalReason reason);

struct WriteScopeRefusalReport {
  WriteScopeRefusalReason reason = WriteScopeRefusalReason::NoGrantOrRule;
  std::vector<WriteScopeRemedy> remedies;
  friend bool operator==(const WriteScopeRefusalReport&, const WriteScopeRefusalReport&) = default;
};

WriteScopeRefusalReport build_write_scope_refusal_report(WriteScopeRefusalSource source, bool not_approved);
std::string format_write_scope_refusal(const WriteScopeRefusalReport& report, std::string_view path,
                                       std::string_view project_root);
std::string format_write_scope_denial(std::string_view path, std::string_view project_root);

// The text as a double-quoted string with the usual escapes (control bytes as \u{..}).
std::string quoted_path(std::string_view text);

// Why `resolve_existing_search_root` failed (the file-access layer produces these).
struct SearchRootError {
  struct NotFound {};
  struct NotFoundWith {
    std::string failure;
  };
  struct DeniedByOs {};
  struct OutsideAllowedPaths {
    std::string resolved_path;
    std::string project_root;
  };
  struct EscapesProjectRoot {};
  struct Other {
    std::string failure;
  };
  std::variant<NotFound, NotFoundWith, DeniedByOs, OutsideAllowedPaths, EscapesProjectRoot, Other> v;
};

// The search-root error a file-access failure stands for.
SearchRootError search_root_error_from(const ToolError& error);

std::string format_search_root_error(std::string_view prefix, std::string_view requested_path,
                                     const SearchRootError& error);

// The canonical directory for `path` (with "~" and "~/" expanded from `home`) relative to
// `base`, or the error text. `home` is the value of HOME, absent when unset.
std::expected<std::filesystem::path, std::string> resolve_directory(std::string_view path,
                                                                    const std::filesystem::path& base,
                                                                    std::optional<std::string_view> home);
// The same, reading HOME from the environment.
std::expected<std::filesystem::path, std::string> resolve_directory(std::string_view path,
                                                                    const std::filesystem::path& base);

}  // namespace ow::core
