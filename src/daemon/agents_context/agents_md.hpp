// The AGENTS.md file itself: which file names count, how a body becomes the text that enters
// the conversation (verbatim, or rendered when its front matter opts in), the `@` references
// that link further context files, and the JSON schema of the front matter. Nothing here fails.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/tool/tool_filters.hpp"
#include "daemon/templating/template_context.hpp"

namespace ow::daemon::agents_context {

// Compared with the lower-cased file name; earlier entries win.
inline constexpr std::array<std::string_view, 3> AGENTS_CANDIDATE_NAMES{"agents.md", "claude.md", "gemini.md"};

// The text that enters the conversation. Bad front matter and failed renders fall back to the
// unrendered body with a warning; `path` is only a log field.
std::string render_agents_body(const std::filesystem::path& path, std::string_view raw,
                               const templating::TemplateContext& context);

// The relative `@` references of `body`, each joined to `base`, in order, duplicates kept.
std::vector<std::filesystem::path> linked_context_paths(std::string_view body, const std::filesystem::path& base);

// The tool names, sorted by bytes.
std::vector<std::string> sorted_tool_names(const core::ToolMap& tools);

// The JSON schema (draft 2020-12) of the front matter.
boost::json::value front_matter_json_schema();

}  // namespace ow::daemon::agents_context
