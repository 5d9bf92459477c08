// Local resource references: a facet, skill or sub-agent definition file on disk pulls a
// neighbouring file into its text by writing "@path" (relative to its own directory). Each
// reference becomes a <local-resource> block; one that cannot be expanded stays as written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/definition_origin.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"

namespace ow::daemon::templating {

inline constexpr std::size_t kLocalResourceMaxBytes = 65536;

// Where a definition file lives: the file and its directory, against which references resolve.
using FilesystemOrigin = services::FilesystemOrigin;

struct RawLocalResourceRef {
  std::size_t start = 0;   // at the "@"
  std::size_t end = 0;     // just after the reference
  std::string path;        // unescaped for the quoted form
  friend bool operator==(const RawLocalResourceRef&, const RawLocalResourceRef&) = default;
};

// Skips fenced code, inline code, template tags, typed references and glued "@"s.
std::vector<RawLocalResourceRef> scan_raw_local_resource_refs(std::string_view text);

// Nothing ("no change") without an origin or without references. With `render_as_template`,
// braces in the inserted path and content are written so that a later render keeps them.
std::optional<std::string> expand_local_resource_refs(std::string_view text, const std::optional<FilesystemOrigin>& origin,
                                                      bool render_as_template);

// The same for a definition a plugin supplies: references resolve against the definition's own
// directory inside its package and are read through `resources`. One that cannot be resolved or
// read stays as written, with an info line. Never fails; without references the text is returned.
std::string expand_plugin_local_resource_refs(std::string_view text, const services::PluginOrigin& origin,
                                              const services::PluginResourceCatalog& resources, bool escape_braces);

// "&", "<" and ">" as entities; nothing else changes.
std::string escape_xml_text(std::string_view text);

// Cut at the last character boundary at or before `limit` bytes.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace ow::daemon::templating
