// tool_search: the tool through which a model under deferred tool loading finds deferred tools
// and reveals them. A query naming a candidate exactly reveals that one; otherwise every
// candidate is ranked and the best are revealed through one `tool_reveal` state delta.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_filters.hpp"

namespace ow::core {

struct ToolSearchInput {
  std::string query;
  std::optional<std::uint64_t> max_results;   // absent: 5; kept within 1 to 10
  friend bool operator==(const ToolSearchInput&, const ToolSearchInput&) = default;
};
OW_RL_DECLARE(ToolSearchInput);

// The tool lists of one facet, as the facet registry holds them.
struct FacetToolLists {
  std::vector<std::string> tools;        // in order
  std::vector<std::string> tools_deny;
};

class FacetRegistry {
 public:
  virtual ~FacetRegistry() = default;
  virtual std::optional<FacetToolLists> get(std::string_view facet) const = 0;
};

using RevealedNames = std::set<std::string, std::less<>>;

// Each provider copies its value under the owner's lock and releases it at once; the search
// never awaits while holding one.
struct MainSessionSearchSource {
  ToolMap registry;   // snapshot taken before tool_search itself was added
  std::function<std::shared_ptr<const FacetRegistry>()> facets;
  std::function<RevealedNames()> revealed;
  std::function<ToolExposureConfig()> config;
  std::function<std::string()> active_facet;
  std::function<std::shared_ptr<const PermissionEvaluator>()> permissions;
};

struct SubagentSearchSource {
  std::vector<std::string> names;      // the sub-agent facet's tools, ascending
  std::vector<std::string> excluded;   // the names that facet always sends in full
  ToolMap registry;                    // without tool_search
  std::function<RevealedNames()> revealed;
  std::function<std::shared_ptr<const PermissionEvaluator>()> permissions;
};

class ToolSearchTool final : public Tool {
 public:
  explicit ToolSearchTool(MainSessionSearchSource source);
  explicit ToolSearchTool(SubagentSearchSource source);

  rt::Task<ToolDefinition> definition() const override;
  rt::Task<ToolOutput> execute(boost::json::value input, const ToolContext& context) const override;
  bool is_read_only() const override { return true; }

 private:
  struct Scope {
    std::vector<std::string> names;
    std::vector<std::string> excluded;
    RevealedNames revealed;
    ToolMap registry;
    std::shared_ptr<const PermissionEvaluator> permissions;
  };
  Scope scope() const;

  std::optional<MainSessionSearchSource> main_;
  std::optional<SubagentSearchSource> subagent_;
};

// One of the scratch adapters of the file tools (`scratch_file_read` and its siblings).
bool is_scratch_tool_name(std::string_view name);
// The registered scratch tools that `tools_deny` does not name, in scratch table order.
std::vector<std::string> automatic_scratch_tool_names(const ToolMap& registry, std::span<const std::string> tools_deny);

// The distance of a definition from the lower-cased query: 0 is a perfect match, 3 the worst.
double tool_search_score(std::string_view lowered_query, const ToolDefinition& definition);
// The description up to its first "." or line feed, trimmed.
std::string tool_search_summary(std::string_view description);

}  // namespace ow::core
