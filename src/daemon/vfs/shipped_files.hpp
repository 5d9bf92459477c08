// The texts of the built-in virtual tree, compiled into the program from the files beside this
// header (and the interface's default theme file) at build time, in the tree's creation order.
#pragma once

#include <span>
#include <string_view>

namespace ow::daemon::vfs {

struct EmbeddedFile {
  std::string_view path;   // relative to the tree's root, e.g. "system_prompts/base.md"
  std::string_view text;
};

// system_prompts, subagents, resources and themes, in that order.
std::span<const EmbeddedFile> shipped_resource_files() noexcept;
// The three shipped facets ("facets/plan.md", ...), read through shipped_facet_body.
std::span<const EmbeddedFile> shipped_facet_files() noexcept;
// The ten shipped skills ("skills/<stem>.md").
std::span<const EmbeddedFile> shipped_skill_files() noexcept;

}  // namespace ow::daemon::vfs
