// The tools one flow may call: the requested names resolved against the session's registry,
// checked for eligibility and the configured deny patterns, and given script identifiers.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tool/char_glob.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_filters.hpp"

namespace ow::daemon::tool_flow {

struct CatalogEntry {
  std::string canonical_name;
  std::string alias;
  core::ToolDefinition definition;
  std::shared_ptr<core::Tool> tool;
};

class CallableCatalog {
 public:
  // The refusal is the message the preparation reports as an invalid input.
  static rt::Task<std::expected<CallableCatalog, std::string>> build(std::vector<std::string> requested,
                                                                     core::ToolMap registry, std::string prefix,
                                                                     std::vector<core::CharGlobMatcher> deny);

  std::string review_text() const;
  std::vector<std::string> binding_names() const;
  const CatalogEntry* get_by_binding(std::string_view alias) const;
  std::vector<std::string> canonical_names() const;

 private:
  std::unordered_map<std::string, std::string> bindings_;
  std::map<std::string, CatalogEntry, std::less<>> entries_;
};

// Built-in tools no flow may call.
bool is_never_callable(std::string_view name);
std::string sanitize_alias(std::string_view name);
std::string unique_alias(const std::string& alias, std::string_view canonical,
                         const std::unordered_map<std::string, std::string>& bindings);
std::optional<std::string> resolve_declared_name(const core::ToolMap& registry, std::string_view prefix,
                                                 std::string_view requested);

}  // namespace ow::daemon::tool_flow
