#include "daemon/hooks/hook_loader.hpp"

#include <boost/json/value.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "core/tool/char_glob.hpp"

namespace ow::daemon::hooks {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
constexpr std::string_view kLoaderTarget = "ostrawind_hooks::loader";

HookError err(HookError::Kind kind, std::string detail, std::string error = {}) {
  return HookError{kind, std::move(detail), std::move(error)};
}

// One element of a hooks file: its value, the file it came from and where it begins there.
struct LayerElement {
  json::value value;
  const fs::path* file = nullptr;
  rl::SourcePos pos;
};

HookError in_file(HookError e, const fs::path* file) {
  if (file) e.file = file->string();
  return e;
}

// A file that cannot be looked at counts as an empty array. The strict reader gives a syntax
// error its line and column; the elements keep theirs for the shape errors found later.
std::expected<std::vector<LayerElement>, HookError> read_layer(const std::optional<fs::path>& file) {
  if (!file) return std::vector<LayerElement>{};
  std::error_code ec;
  const fs::file_status status = fs::status(*file, ec);
  if (ec || !fs::exists(status)) return std::vector<LayerElement>{};
  const auto io_error = [&] { return in_file(err(HookError::Kind::Io, std::string(std::strerror(errno))), &*file); };
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::unexpected(io_error());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(io_error());
  const std::string text = std::move(buffer).str();
  auto tree = rl::parse_json_text(text);
  if (!tree) return std::unexpected(in_file(err(HookError::Kind::Json, tree.error().display()), &*file));
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::array)
    return std::unexpected(err(HookError::Kind::InvalidHooksFile, file->string()));
  std::vector<LayerElement> out;
  out.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    const rl::JsonNode element = root.element(i);
    out.push_back(LayerElement{rl::dom_from_node(element), &*file, element.begin_position()});
  }
  return out;
}

std::string position_text(rl::SourcePos pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

std::expected<HookEntry, HookError> read_entry(const LayerElement& layer_element) {
  const json::value& element = layer_element.value;
  auto shape = [&](std::string text) {
    return std::unexpected(
        in_file(err(HookError::Kind::Json, text + position_text(layer_element.pos)), layer_element.file));
  };
  const json::object* object = element.if_object();
  if (!object) return shape("invalid type: expected a hook entry object");
  HookEntry entry;
  const json::value* name = object->if_contains("name");
  if (!name) return shape("missing field `name`");
  if (!name->is_string()) return shape("invalid type for `name`: expected a string");
  entry.name = std::string(name->get_string());
  if (entry.name.starts_with("plugin:"))
    OW_LOG_WARN(kLoaderTarget,
                "configured hook name begins with \"plugin:\"; the next plugin publication removes it, rename it",
                {"hook_name", entry.name});
  const json::value* event = object->if_contains("event");
  if (!event) return shape("missing field `event`");
  if (!event->is_string()) return shape("invalid type for `event`: expected a string");
  entry.event = std::string(event->get_string());
  if (const json::value* matcher = object->if_contains("matcher"); matcher && !matcher->is_null()) {
    if (!matcher->is_string()) return shape("invalid type for `matcher`: expected a string or null");
    entry.matcher = std::string(matcher->get_string());
  }
  const json::value* handler = object->if_contains("handler");
  constexpr std::string_view kHandlerForm =
      "invalid handler: expected a string or a map with a single key, one of `bash`, `powershell`, `wasm`";
  if (!handler) return shape("missing field `handler`");
  const json::object* h = handler->if_object();
  if (!h || h->size() != 1) return shape(std::string(kHandlerForm));
  const auto& member = *h->begin();
  if (!member.value().is_string()) return shape(std::string(kHandlerForm));
  const std::string_view kind = member.key();
  if (kind == "bash") entry.handler_kind = HandlerKind::bash;
  else if (kind == "powershell") entry.handler_kind = HandlerKind::powershell;
  else if (kind == "wasm") entry.handler_kind = HandlerKind::wasm;
  else return shape(std::string(kHandlerForm));
  entry.handler = std::string(member.value().get_string());
  return entry;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string HookError::display() const {
  // The file's own error names it already.
  if (!file.empty() && kind != Kind::InvalidHooksFile) {
    HookError bare = *this;
    bare.file.clear();
    return file + ": " + bare.display();
  }
  switch (kind) {
    case Kind::Io: return "I/O error: " + detail;
    case Kind::Json: return "JSON error: " + detail;
    case Kind::InvalidHooksFile: return "hooks file '" + detail + "' must contain a JSON array";
    case Kind::NegationTargetNotFound: return "negation target not found: " + detail;
    case Kind::UnknownEvent: return "unknown hook event '" + detail + "'";
    case Kind::UnsupportedAsyncField:
      return "hook '" + detail + "' uses unsupported field 'async'; remove it from hooks.json";
    case Kind::GlobParse: return "glob parse error: " + detail;
    case Kind::InvalidGlob: return "invalid glob pattern in hook '" + detail + "': " + error;
    case Kind::UnknownExtensionExport: return "extension " + detail + ": unknown hook export '" + error + "'";
    case Kind::HookExportWrongKind: return "extension " + detail + ": hook export is not a function (got " + error + ")";
  }
  return detail;
}

namespace {

struct CombinedEntries {
  std::vector<HookEntry> entries;
  std::size_t project_count = 0;   // the project file's own entries, last in `entries`
};

std::expected<CombinedEntries, HookError> combine_layers(const std::optional<fs::path>& global_file,
                                                         const std::optional<fs::path>& project_file,
                                                         const EventRegistry& registry) {
  auto global = OW_TRY(read_layer(global_file));
  auto project = OW_TRY(read_layer(project_file));

  std::vector<LayerElement> combined = std::move(global);
  std::size_t global_count = combined.size();
  std::size_t project_count = 0;
  for (LayerElement& element : project) {
    if (element.value.is_string() && element.value.get_string().starts_with("!")) {
      const std::string target(std::string_view(element.value.get_string()).substr(1));
      bool removed = false;
      for (std::size_t i = 0; i < global_count; ++i) {
        const json::object* o = combined[i].value.if_object();
        const json::value* name = o ? o->if_contains("name") : nullptr;
        if (name && name->is_string() && name->get_string() == target) {
          combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(i));
          --global_count;
          removed = true;
          break;
        }
      }
      if (!removed)
        return std::unexpected(in_file(err(HookError::Kind::NegationTargetNotFound, target), element.file));
      continue;
    }
    combined.push_back(std::move(element));
    ++project_count;
  }

  for (const LayerElement& element : combined) {
    const json::object* o = element.value.if_object();
    if (!o) continue;
    if (o->contains("async")) {
      const json::value* name = o->if_contains("name");
      return std::unexpected(in_file(err(HookError::Kind::UnsupportedAsyncField,
                                         name && name->is_string() ? std::string(name->get_string()) : "<unnamed>"),
                                     element.file));
    }
    const json::value* event = o->if_contains("event");
    if (event && event->is_string() && !registry.contains(std::string_view(event->get_string())))
      return std::unexpected(
          in_file(err(HookError::Kind::UnknownEvent, std::string(event->get_string())), element.file));
  }

  CombinedEntries out;
  out.project_count = project_count;
  out.entries.reserve(combined.size());
  for (const LayerElement& element : combined) {
    auto entry = OW_TRY(read_entry(element));
    if (entry.matcher) {
      auto compiled = core::CharGlobMatcher::make(*entry.matcher, false);
      if (!compiled)
        return std::unexpected(
            in_file(err(HookError::Kind::InvalidGlob, entry.name, compiled.error().display()), element.file));
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::shared_ptr<HookDispatcher> dispatcher_of(std::vector<HookEntry> entries) {
  if (entries.empty()) return HookDispatcher::empty();
  return HookDispatcher::with_entries(std::move(entries));
}

}  // namespace

std::expected<std::shared_ptr<HookDispatcher>, HookError> load_hook_files(const std::optional<fs::path>& global_file,
                                                                         const fs::path& project_file,
                                                                         const EventRegistry& registry) {
  auto combined = OW_TRY(combine_layers(global_file, project_file, registry));
  return dispatcher_of(std::move(combined.entries));
}

std::expected<HookLayers, HookError> load_hook_layers(const std::optional<fs::path>& global_file,
                                                      const fs::path& project_file, const EventRegistry& registry) {
  // The combined load comes first so that a broken project file fails whatever is approved.
  auto combined = combine_layers(global_file, project_file, registry);
  if (!combined) return std::unexpected(combined.error());
  auto global = OW_TRY(combine_layers(global_file, std::nullopt, registry));
  HookLayers out;
  const auto first_project = combined->entries.end() - static_cast<std::ptrdiff_t>(combined->project_count);
  out.project_only = dispatcher_of(std::vector<HookEntry>(first_project, combined->entries.end()));
  out.combined = dispatcher_of(std::move(combined->entries));
  out.global_only = dispatcher_of(std::move(global.entries));
  return out;
}

std::expected<std::shared_ptr<HookDispatcher>, HookError> load_with_executor_and_registry(
    const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& home,
    const fs::path& project_dir, const EventRegistry& registry) {
  std::optional<fs::path> global_file;
  if (xdg_config_home && !xdg_config_home->empty()) {
    global_file = fs::path(*xdg_config_home) / "ostrawind" / "hooks.json";
  } else if (home) {
    global_file = fs::path(*home) / ".config" / "ostrawind" / "hooks.json";
  } else {
    OW_LOG_INFO(kLoaderTarget, "neither XDG_CONFIG_HOME nor HOME is set; skipping global hooks.json");
  }
  return load_hook_files(global_file, project_dir / ".ostrawind" / "hooks.json", registry);
}

std::expected<std::shared_ptr<HookDispatcher>, HookError> load_with_global_override(
    const std::optional<fs::path>& global_dir, const fs::path& project_dir, const EventRegistry& registry) {
  if (global_dir) return load_hook_files(*global_dir / "hooks.json", project_dir / ".ostrawind" / "hooks.json", registry);
  return load_with_executor_and_registry(env_text("XDG_CONFIG_HOME"), env_text("HOME"), project_dir, registry);
}

std::string serialized_entries(const HookDispatcher& dispatcher) {
  json::array list;
  for (const HookEntry& entry : dispatcher.entries()) list.push_back(serialize_entry(entry));
  return json::serialize(list);
}

}  // namespace ow::daemon::hooks
