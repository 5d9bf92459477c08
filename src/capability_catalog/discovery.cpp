#include "capability_catalog/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "base/errno_text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/effective_config.hpp"
#include "core/catalog/plugin.hpp"
#include "core/plugin_names.hpp"
#include "core/tool/tool_filters.hpp"

namespace ow::capability_catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPluginPrefix = "plugin__";

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_protected(std::string_view tool) {
  return std::find(std::begin(core::kReservedTools), std::end(core::kReservedTools), tool) !=
         std::end(core::kReservedTools);
}

// Appends names in first-seen order. The names taken must outlive the list: they are the
// caller's tool lists and name sets, seen without copies.
class TakenList {
 public:
  void take(std::string_view name) {
    if (seen_.insert(name).second) out_.emplace_back(name);
  }
  void take_all(const auto& names) {
    seen_.reserve(seen_.size() + names.size());
    out_.reserve(out_.size() + names.size());
    for (const std::string& name : names) take(name);
  }
  void take_prefixed(const std::set<std::string>& names, const std::string& prefix) {
    for (auto it = names.lower_bound(prefix); it != names.end() && it->starts_with(prefix); ++it) take(*it);
  }
  std::vector<std::string> release() { return std::move(out_); }

 private:
  std::unordered_set<std::string_view> seen_;
  std::vector<std::string> out_;
};

// Whether an undeferred tool that no known name supplies is reached by the facet's own list:
// MCP tools through "tag!ALL_MCP" or their configured server's shorthand, plugin tools through
// "tag!ALL_PLUGINS" or their plugin's shorthand.
bool reached_before_names_are_known(std::string_view tool, const ToolPolicyInput& input,
                                    const ToolPolicyContext& context) {
  if (contains(input.tools_deny, tool)) return false;
  if (const auto mcp = core::parse_synth_tool_name(tool)) {
    if (!context.mcp_tool_names.empty()) return false;
    const std::string server(mcp->first);
    for (const std::string& entry : input.tools) {
      if (entry == "tag!ALL_MCP") return true;
      const auto shorthand = core::parse_mcp_server_shorthand(entry);
      if (shorthand && *shorthand == server && context.metadata.mcp_server_names.contains(server)) return true;
    }
    return false;
  }
  if (!context.plugin_tool_names.empty()) return false;
  const auto plugin = core::parse_plugin_tool_name(tool);
  if (!plugin) return false;
  for (const std::string& entry : input.tools) {
    if (entry == "tag!ALL_PLUGINS") return true;
    if (parse_plugin_namespace_shorthand(entry) == plugin->first.as_str()) return true;
  }
  return false;
}

using base::os_error_text;

std::string display_path(const fs::path& path) { return base::utf8_lossy(path.native()); }

using Discovery = std::expected<void, FacetDiscoveryError>;

FacetDiscoveryError parse_failure(FacetParseError error) {
  return FacetDiscoveryError{FacetDiscoveryError::FacetParse{std::move(error)}};
}
FacetDiscoveryError io_failure(std::string cause, const fs::path& path) {
  return FacetDiscoveryError{FacetDiscoveryError::Io{std::move(cause), display_path(path)}};
}

Discovery scan_directory(const fs::path& dir, bool extra, const FacetDiscoveryInput& input, DiscoveredFacets& out) {
  std::error_code ec;
  if (extra && !input.follow_symlinks && fs::is_symlink(fs::symlink_status(dir, ec))) {
    out.skipped_symlinks.push_back(display_path(dir));
    return {};
  }
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_failure(os_error_text(ec), dir));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(io_failure(os_error_text(ec), dir));
  // fs::path orders component by component.
  std::sort(entries.begin(), entries.end());

  for (const fs::path& entry : entries) {
    if (entry.extension() != ".md") continue;
    const std::string shown = display_path(entry);
    const fs::file_status own = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(io_failure(os_error_text(ec), entry));
    if (fs::is_symlink(own) && !input.follow_symlinks) {
      out.skipped_symlinks.push_back(shown);
      continue;
    }
    const std::string stem = base::utf8_lossy(entry.stem().native());
    auto text = read_text_file(entry);
    if (!text) return std::unexpected(io_failure(std::move(text.error()), entry));
    auto facet = parse_facet(*text, shown);
    if (!facet) return std::unexpected(parse_failure(std::move(facet.error())));
    if (facet->name != stem)
      return std::unexpected(FacetDiscoveryError{FacetDiscoveryError::NameMismatch{shown, facet->name, stem}});
    if (auto applied = apply_tool_policy(*facet, input); !applied)
      return std::unexpected(parse_failure(std::move(applied.error())));
    std::string name = facet->name;
    out.origins.insert_or_assign(name, entry);
    out.facets.insert_or_assign(std::move(name), std::move(*facet));
  }
  return {};
}

// Something there, followed through links: a file where a directory belongs fails its listing.
bool directory_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir, ec);
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

FacetCatalogMetadata FacetCatalogMetadata::from_config(const config::EffectiveConfig& effective) {
  const config::Config& config = effective.config;
  FacetCatalogMetadata out;
  for (const auto& [name, definition] : config.facets) out.configured_facets.emplace_back(name, definition.source);
  if (config.daemon) out.disabled_tools = config.daemon->disabled_tools;
  for (const auto& [name, server] : config.mcp_servers) out.mcp_server_names.insert(name);
  out.deferred_loading_in_use = std::any_of(config.models.begin(), config.models.end(), [](const auto& entry) {
    return entry.second.tool_loading == core::ToolLoading::NativeDeferred;
  });
  return out;
}

std::optional<std::string> parse_plugin_namespace_shorthand(std::string_view text) {
  if (!text.starts_with(kPluginPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPluginPrefix.size());
  if (rest.find("__") != std::string_view::npos || !core::PluginNameV1::validate(rest)) return std::nullopt;
  return std::string(rest);
}

std::expected<ResolvedToolPolicy, FacetParseError> resolve_tool_policy(const ToolPolicyInput& input,
                                                                       const ToolPolicyContext& context) {
  TakenList taken;
  for (const std::string& entry : input.tools) {
    if (entry == "tag!ALL") {
      taken.take_all(context.builtin_tool_names);
    } else if (entry == "tag!ALL_MCP") {
      taken.take_all(context.mcp_tool_names);
    } else if (entry == "tag!ALL_PLUGINS") {
      taken.take_all(context.plugin_tool_names);
    } else if (const auto server = core::parse_mcp_server_shorthand(entry)) {
      if (context.metadata.mcp_server_names.contains(std::string(*server)))
        taken.take_prefixed(context.mcp_tool_names, "mcp__" + std::string(*server) + "__");
    } else if (const auto plugin = parse_plugin_namespace_shorthand(entry)) {
      taken.take_prefixed(context.plugin_tool_names, std::string(kPluginPrefix) + *plugin + "__");
    } else {
      taken.take(entry);
    }
  }
  const bool mcp_configured = !context.metadata.mcp_server_names.empty();
  if (context.metadata.deferred_loading_in_use || mcp_configured) taken.take("tool_search");
  if (mcp_configured) {
    taken.take("mcp_list_resources");
    taken.take("mcp_read_resource");
  }

  ResolvedToolPolicy out;
  out.effective_tools = taken.release();
  std::unordered_set<std::string_view> disabled;
  for (const std::string& tool : context.metadata.disabled_tools)
    if (!is_protected(tool)) disabled.insert(tool);
  std::erase_if(out.effective_tools,
                [&](const std::string& tool) { return contains(input.tools_deny, tool) || disabled.contains(tool); });

  for (const std::string& tool : input.undeferred_tools)
    if (!disabled.contains(tool)) out.undeferred_tools.push_back(tool);
  const std::unordered_set<std::string_view> effective(out.effective_tools.begin(), out.effective_tools.end());
  for (const std::string& tool : out.undeferred_tools) {
    if (effective.contains(tool) || reached_before_names_are_known(tool, input, context)) continue;
    return std::unexpected(FacetParseError::undeferred_not_in_tools(std::string(input.facet_name), tool));
  }
  return out;
}

std::expected<void, FacetParseError> apply_tool_policy(ParsedFacet& facet, const FacetDiscoveryInput& input) {
  static const std::set<std::string> kNoPluginTools;
  const ToolPolicyContext context{input.metadata, input.builtin_tool_names, input.mcp_tool_names, kNoPluginTools};
  auto resolved = OW_TRY(resolve_tool_policy({facet.name, facet.tools, facet.tools_deny, facet.undeferred_tools}, context));
  facet.effective_tools = std::move(resolved.effective_tools);
  facet.undeferred_tools = std::move(resolved.undeferred_tools);
  if (input.expand_skill_tags && input.expand_skill_tags(facet.skills_allow, facet.skills_deny, facet.name))
    facet.skills_access_closed = true;
  return {};
}

std::expected<DiscoveredFacets, FacetDiscoveryError> discover_facets(const FacetDiscoveryInput& input) {
  DiscoveredFacets out;
  for (const ShippedFacet& row : input.shipped_facets) {
    auto source = resolve_definition_source_with(row.source, input.project_root, input.shipped_source_resolver);
    if (!source) return std::unexpected(FacetDiscoveryError{FacetDiscoveryError::Source{std::move(source.error())}});
    auto facet = parse_facet(source->body, row.label);
    if (!facet) return std::unexpected(parse_failure(std::move(facet.error())));
    if (auto applied = apply_tool_policy(*facet, input); !applied)
      return std::unexpected(parse_failure(std::move(applied.error())));
    std::string name = facet->name;
    out.facets.insert_or_assign(std::move(name), std::move(*facet));
  }

  if (input.global_facets_dir && directory_exists(*input.global_facets_dir)) {
    OW_TRY(scan_directory(*input.global_facets_dir, false, input, out));
  }
  for (const fs::path& dir : input.extra_dirs) {
    if (!directory_exists(dir)) continue;
    OW_TRY(scan_directory(dir, true, input, out));
  }
  if (input.project_facets_dir && directory_exists(*input.project_facets_dir)) {
    OW_TRY(scan_directory(*input.project_facets_dir, false, input, out));
  }

  for (const auto& [key, source_text] : input.configured_facets) {
    auto source = resolve_definition_source_with(source_text, input.project_root, input.shipped_source_resolver,
                                                 input.project_file_reader);
    if (!source) return std::unexpected(FacetDiscoveryError{FacetDiscoveryError::Source{std::move(source.error())}});
    auto facet = parse_facet(source->body, source_text);
    if (!facet) return std::unexpected(parse_failure(std::move(facet.error())));
    if (facet->name != key)
      return std::unexpected(FacetDiscoveryError{FacetDiscoveryError::ConfigKeyMismatch{key, facet->name}});
    if (auto applied = apply_tool_policy(*facet, input); !applied)
      return std::unexpected(parse_failure(std::move(applied.error())));
    // A shipped reference replaces a file another place supplied: its origin goes with it.
    if (source->path) out.origins.insert_or_assign(key, *source->path);
    else out.origins.erase(key);
    out.facets.insert_or_assign(key, std::move(*facet));
  }
  return out;
}

}  // namespace ow::capability_catalog
