// Every facet a session can use, from five places in rising priority (shipped, the global facets
// directory, extra directories, the project's facets directory, configured sources), each with
// its tool policy applied: groups and shorthands expanded against the tools that exist, the
// tools MCP servers and deferred loading need added, denied and disabled tools removed, and the
// undeferred tools checked. Directory scans read the disk on the calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "capability_catalog/facet.hpp"
#include "capability_catalog/sources.hpp"

namespace ow::config {
struct EffectiveConfig;
}  // namespace ow::config

namespace ow::capability_catalog {

// What the tool policy reads of the configuration.
struct FacetCatalogMetadata {
  std::vector<std::pair<std::string, std::string>> configured_facets;   // (facet name, source), map order
  std::vector<std::string> disabled_tools;                              // daemon.disabled_tools
  std::set<std::string> mcp_server_names;
  bool deferred_loading_in_use = false;   // some configured model loads tools natively deferred
  static FacetCatalogMetadata from_config(const config::EffectiveConfig& config);
  friend bool operator==(const FacetCatalogMetadata&, const FacetCatalogMetadata&) = default;
};

// The plugin of a "plugin__<name>" shorthand: a valid plugin name without "__".
std::optional<std::string> parse_plugin_namespace_shorthand(std::string_view text);

struct ToolPolicyInput {
  std::string_view facet_name;
  std::span<const std::string> tools;
  std::span<const std::string> tools_deny;
  std::span<const std::string> undeferred_tools;
};

struct ToolPolicyContext {
  const FacetCatalogMetadata& metadata;
  std::span<const std::string> builtin_tool_names;   // what "tag!ALL" stands for, in order
  const std::set<std::string>& mcp_tool_names;       // "mcp__<server>__<tool>"
  const std::set<std::string>& plugin_tool_names;    // "plugin__<plugin>__<tool>"
};

struct ResolvedToolPolicy {
  std::vector<std::string> effective_tools;   // first-seen order, no duplicates
  std::vector<std::string> undeferred_tools;
  friend bool operator==(const ResolvedToolPolicy&, const ResolvedToolPolicy&) = default;
};

// Fails only with UndeferredNotInTools. While no MCP (or no plugin) tool names are known, an
// undeferred tool of that kind is accepted when the facet's tools reach it through a group or
// the shorthand of its server (or plugin) and the facet does not deny it; once names are
// known, it must be among the effective tools.
std::expected<ResolvedToolPolicy, FacetParseError> resolve_tool_policy(const ToolPolicyInput& input,
                                                                       const ToolPolicyContext& context);

// Rewrites the two skill lists of a facet (tag references expanded) and tells whether its skill
// access must fail closed. The daemon supplies one over its skill registry.
using SkillTagExpander =
    std::function<bool(std::vector<std::string>& skills_allow, std::vector<std::string>& skills_deny,
                       std::string_view facet_name)>;

struct FacetDiscoveryInput {
  std::vector<std::pair<std::string, std::string>> configured_facets;
  std::filesystem::path project_root;
  std::vector<std::filesystem::path> extra_dirs;   // later wins
  FacetCatalogMetadata metadata;
  SkillTagExpander expand_skill_tags;              // empty: skill lists stay as authored
  std::vector<ShippedFacet> shipped_facets;
  ShippedSourceResolver shipped_source_resolver;
  ProjectFileReader project_file_reader;           // empty: configured files cannot be read
  std::vector<std::string> builtin_tool_names;
  std::set<std::string> mcp_tool_names;
  std::optional<std::filesystem::path> project_facets_dir;
  std::optional<std::filesystem::path> global_facets_dir;
  bool follow_symlinks = true;
};

struct DiscoveredFacets {
  std::vector<std::string> skipped_symlinks;   // display paths, in discovery order
  std::unordered_map<std::string, ParsedFacet> facets;
  std::unordered_map<std::string, std::filesystem::path> origins;   // the file that supplied each
};

// No display text of its own: the facet registry words each case.
struct FacetDiscoveryError {
  struct FacetParse {
    FacetParseError error;
    friend bool operator==(const FacetParse&, const FacetParse&) = default;
  };
  struct Source {
    PromptSourceError error;
    friend bool operator==(const Source&, const Source&) = default;
  };
  struct Io {
    std::string cause;
    std::string path;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct ConfigKeyMismatch {
    std::string key;
    std::string name;
    friend bool operator==(const ConfigKeyMismatch&, const ConfigKeyMismatch&) = default;
  };
  struct NameMismatch {
    std::string path;
    std::string name;
    std::string stem;
    friend bool operator==(const NameMismatch&, const NameMismatch&) = default;
  };
  std::variant<FacetParse, Source, Io, ConfigKeyMismatch, NameMismatch> v;
  friend bool operator==(const FacetDiscoveryError&, const FacetDiscoveryError&) = default;
};

// The facet's policy against the input's metadata, built-in and MCP tool names (no plugin
// names yet); its skill lists expanded. On failure the facet is left as it was.
std::expected<void, FacetParseError> apply_tool_policy(ParsedFacet& facet, const FacetDiscoveryInput& input);

// The first failure ends discovery; nothing found so far comes with it.
std::expected<DiscoveredFacets, FacetDiscoveryError> discover_facets(const FacetDiscoveryInput& input);

// The whole file as UTF-8 text, or the reason in the operating system's words ("Is a directory
// (os error 21)"). Opened without blocking, so that a FIFO named like a facet cannot stall it.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace ow::capability_catalog
