// `transclude(target)`: renders a shipped file ("ostrawind://..."), a plugin resource
// ("plugin+...") or a path relative to the template being rendered, in place, with the same
// context. Only system-prompt renders install the reader that makes this work.
#include <sys/stat.h>

#include <algorithm>

#include "core/catalog/plugin.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/templating/render_state.hpp"

namespace ow::daemon::templating::detail {

namespace {

using Result = std::expected<std::string, TemplateError>;

std::unexpected<TemplateError> fail(auto error) { return std::unexpected(TemplateError{std::move(error)}); }

std::optional<TemplateError> cycle_check(const std::vector<std::string>& stack, const std::string& entry) {
  if (std::find(stack.begin(), stack.end(), entry) == stack.end()) return std::nullopt;
  std::string chain;
  for (const std::string& s : stack) chain += s + " -> ";
  return TemplateError{TemplateError::TranscludeCycle{chain + entry}};
}

bool too_deep(const std::vector<std::string>& stack) { return stack.size() >= kTranscludeMaxDepth; }

// Renders with `entry` pushed and `origin` current; the previous stack and origin come back
// whatever happens, so sibling transclusions start from the same state.
Result expand(std::string_view text, std::string entry, std::optional<Origin> origin) {
  RenderState& state = render_state();
  std::vector<std::string> saved_stack = state.stack;
  std::optional<Origin> saved_origin = state.origin;
  state.stack.push_back(std::move(entry));
  state.origin = std::move(origin);
  Result rendered = render_with_current_context(text);
  state.stack = std::move(saved_stack);
  state.origin = std::move(saved_origin);
  return rendered;
}

Result transclude_file(const std::string& target, const FilesystemOrigin& origin, const std::vector<std::string>& stack) {
  if (too_deep(stack)) return fail(TemplateError::TranscludeDepthExceeded{target});
  auto resolved = project_fs::resolve_existing_path(origin.directory, target);
  if (!resolved) return fail(TemplateError::TranscludeFileUnreadable{target, resolved.error().display()});
  const std::string entry = resolved->string();
  if (auto cycle = cycle_check(stack, entry)) return std::unexpected(*cycle);
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return fail(TemplateError::TranscludeFileUnreadable{target, std::error_code(errno, std::generic_category()).message()});
  }
  if (S_ISDIR(st.st_mode)) return fail(TemplateError::TranscludeTargetInvalid{target, "is a directory"});
  if (!S_ISREG(st.st_mode)) return fail(TemplateError::TranscludeTargetInvalid{target, "is not a regular file"});
  // Read through the descent beneath the origin's directory, never by the resolved path.
  auto text = project_fs::read_to_string(origin.directory, target);
  if (!text) return fail(TemplateError::TranscludeFileUnreadable{target, text.error().display()});
  auto new_origin = FilesystemOrigin::make(*resolved);
  if (!new_origin) return fail(TemplateError::TranscludeTargetInvalid{target, "has no parent directory"});
  FrontMatterParse parsed = parse_front_matter(*text);
  return expand(parsed.body, entry, Origin{std::move(*new_origin)});
}

Result transclude_plugin_relative(const std::string& target, const services::PluginOrigin& origin,
                                  const std::vector<std::string>& stack) {
  const services::PluginResourceCatalog* catalog = render_state().plugin_resources;
  if (catalog == nullptr) return fail(TemplateError::UnsupportedTranscludeSource{target});
  if (too_deep(stack)) return fail(TemplateError::TranscludeDepthExceeded{target});
  auto location = catalog->resolve_relative(origin, target);
  if (!location) {
    return fail(TemplateError::PluginTransclude{"plugin+" + origin.plugin + "://" + target, location.error()});
  }
  const std::string name = services::plugin_resource_uri_text(*location);
  if (auto cycle = cycle_check(stack, name)) return std::unexpected(*cycle);
  auto text = catalog->read_text_at(*location);
  if (!text) return fail(TemplateError::PluginTransclude{name, text.error()});
  return expand(*text, name, Origin{*location});
}

}  // namespace

Result transclude(std::string_view target_view) {
  const std::string target(target_view);
  RenderState& state = render_state();
  if (!state.reader) return fail(TemplateError::UnsupportedTranscludeSource{target});
  const std::vector<std::string> stack = state.stack;
  const std::optional<Origin> origin = state.origin;

  if (target.starts_with("ostrawind://")) {
    if (auto cycle = cycle_check(stack, target)) return std::unexpected(*cycle);
    if (too_deep(stack)) return fail(TemplateError::TranscludeDepthExceeded{target});
    std::optional<std::string> text = (*state.reader)(target);
    if (!text) return fail(TemplateError::UnknownTranscludeSource{target});
    return expand(*text, target, std::nullopt);
  }
  if (target.starts_with("plugin+")) {
    const services::PluginResourceCatalog* catalog = state.plugin_resources;
    if (catalog == nullptr) return fail(TemplateError::UnsupportedTranscludeSource{target});
    auto uri = core::PluginResourceUriV1::parse(target);
    if (!uri) return fail(TemplateError::PluginTransclude{target, uri.error().display()});
    if (auto cycle = cycle_check(stack, target)) return std::unexpected(*cycle);
    if (too_deep(stack)) return fail(TemplateError::TranscludeDepthExceeded{target});
    auto text = catalog->read_text_with_origin(*uri);
    if (!text) return fail(TemplateError::PluginTransclude{target, text.error()});
    return expand(text->text, target, Origin{text->origin});
  }
  if (!origin) return fail(TemplateError::UnsupportedTranscludeSource{target});
  if (const auto* fs_origin = std::get_if<FilesystemOrigin>(&*origin)) return transclude_file(target, *fs_origin, stack);
  return transclude_plugin_relative(target, std::get<services::PluginOrigin>(*origin), stack);
}

}  // namespace ow::daemon::templating::detail
