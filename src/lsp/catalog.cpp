#include "lsp/catalog.hpp"

#include "base/ascii.hpp"
#include "base/text_space.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace ow::lsp {
namespace fs = std::filesystem;

namespace {

std::string_view strip_leading_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool has_dot_dot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// Component-wise: `inner` is `outer` or lies below it.
bool lies_under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;   // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool same_components(const fs::path& a, const fs::path& b) { return lies_under(a, b) && lies_under(b, a); }

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Higher weight first, then built-in before custom, then id.
bool ranks_before(const CatalogSelection& a, const CatalogSelection& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  const bool a_builtin = is_builtin_id(a.id);
  const bool b_builtin = is_builtin_id(b.id);
  if (a_builtin != b_builtin) return a_builtin;
  return a.id < b.id;
}

std::vector<std::string> custom_names(const ServerOverrides& overrides) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : overrides)
    if (!is_builtin_id(name)) names.push_back(name);
  std::sort(names.begin(), names.end());   // std::map already orders by bytes; kept explicit
  return names;
}

std::string json_text_of(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
  return boost::json::serialize(value);
}

CandidateFailure failure_of(const CatalogSelection& s, CandidateFailureKind kind) {
  return CandidateFailure{s.id, s.command, s.command_aliases, s.root_markers, kind};
}

}  // namespace

const std::vector<const BuiltinServer*>& weight_ordered() {
  static const std::vector<const BuiltinServer*> ordered = [] {
    std::vector<const BuiltinServer*> out;
    for (const auto& s : builtin_servers()) out.push_back(&s);
    std::stable_sort(out.begin(), out.end(), [](const BuiltinServer* a, const BuiltinServer* b) {
      if (a->weight != b->weight) return a->weight > b->weight;
      return a->id < b->id;
    });
    return out;
  }();
  return ordered;
}

const BuiltinServer* find_builtin(std::string_view id) {
  for (const auto& s : builtin_servers())
    if (s.id == id) return &s;
  return nullptr;
}

bool is_builtin_id(std::string_view name) { return find_builtin(name) != nullptr; }

const config::LspServerOverride* override_for(const ServerOverrides& overrides, std::string_view id) {
  auto found = overrides.find(std::string(id));
  return found == overrides.end() ? nullptr : &found->second;
}

std::vector<std::string> command_aliases_for_override(const BuiltinServer& builtin,
                                                      const config::LspServerOverride* o) {
  if (o && o->command) return {};
  return builtin.command_aliases;
}

std::vector<std::pair<std::string, std::string>> settings_pairs(const std::optional<SettingsMap>& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!settings) return out;
  for (const auto& [key, value] : *settings) out.emplace_back(key, json_text_of(value));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, boost::json::value>> settings_typed(const std::optional<SettingsMap>& settings) {
  std::vector<std::pair<std::string, boost::json::value>> out;
  if (!settings) return out;
  for (const auto& [key, value] : *settings) out.emplace_back(key, value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<boost::json::value> parsed_init_options(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  return parsed;
}

CatalogSelection merge_server_override(const BuiltinServer& b, const config::LspServerOverride* o) {
  CatalogSelection s;
  s.id = b.id;
  s.command = (o && o->command) ? *o->command : b.command;
  s.command_aliases = command_aliases_for_override(b, o);
  s.args = (o && o->args) ? *o->args : b.args;
  s.file_types = (o && o->file_types) ? *o->file_types : b.file_types;
  s.root_markers = (o && o->root_markers) ? *o->root_markers : b.root_markers;
  s.language_id = (o && o->language_id) ? o->language_id : b.language_id;
  if (o && o->settings) {
    s.settings_pairs = settings_pairs(o->settings);
    s.settings_typed = settings_typed(o->settings);
  } else {
    for (const auto& [key, value] : b.settings) {
      s.settings_pairs.emplace_back(key, value);
      s.settings_typed.emplace_back(key, boost::json::value(value));
    }
  }
  s.init_options = (o && o->init_options) ? o->init_options : parsed_init_options(b.init_options);
  s.is_linter = (o && o->is_linter) ? *o->is_linter : b.linter;
  s.weight = b.weight;
  return s;
}

CatalogSelection custom_selection(std::string_view name, const config::LspServerOverride& o) {
  CatalogSelection s;
  s.id = std::string(name);
  s.command = o.command.value_or("");
  s.args = o.args.value_or(std::vector<std::string>{});
  s.file_types = o.file_types.value_or(std::vector<std::string>{});
  s.root_markers = o.root_markers.value_or(std::vector<std::string>{});
  s.language_id = o.language_id;
  s.init_options = o.init_options;
  s.settings_pairs = settings_pairs(o.settings);
  s.settings_typed = settings_typed(o.settings);
  s.is_linter = o.is_linter.value_or(false);
  s.weight = 0;
  return s;
}

bool builtin_disabled(const BuiltinServer& b, const config::LspServerOverride* o) {
  if (o && o->disabled) return *o->disabled;
  return b.default_disabled;
}

bool custom_disabled(const config::LspServerOverride& o) { return o.disabled.value_or(false); }

std::vector<CatalogSelection> effective_catalog_selections(const ServerOverrides& overrides) {
  std::vector<CatalogSelection> out;
  for (const BuiltinServer* b : weight_ordered()) {
    const auto* o = override_for(overrides, b->id);
    if (builtin_disabled(*b, o)) continue;
    CatalogSelection s = merge_server_override(*b, o);
    if (!s.is_linter && !s.command.empty()) out.push_back(std::move(s));
  }
  for (const auto& name : custom_names(overrides)) {
    const auto& o = overrides.at(name);
    if (custom_disabled(o) || !o.command) continue;
    CatalogSelection s = custom_selection(name, o);
    if (!s.is_linter && !s.command.empty()) out.push_back(std::move(s));
  }
  return out;
}

// ---- Routing ----

FileNameParts file_name_parts(const fs::path& file) {
  FileNameParts parts;
  const fs::path last = file.filename();
  parts.name = last.empty() ? file.string() : last.string();
  const auto dot = parts.name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 <= parts.name.size()) parts.extension = parts.name.substr(dot + 1);
  return parts;
}

std::string file_label(const fs::path& file) {
  const auto parts = file_name_parts(file);
  if (parts.extension) return "." + *parts.extension;
  return parts.name;
}

bool match_selection(const CatalogSelection& s, std::string_view file_name, const std::optional<std::string>& ext) {
  for (const auto& type : s.file_types) {
    if (ext && base::ascii_iequal(strip_leading_dots(type), *ext)) return true;
    if (base::ascii_iequal(type, file_name)) return true;
  }
  return false;
}

std::optional<std::string> resolve_launch_command(const CatalogSelection& s, const CommandResolver& resolves) {
  if (resolves(s.command)) return s.command;
  for (const auto& alias : s.command_aliases)
    if (resolves(alias)) return alias;
  return std::nullopt;
}

std::optional<std::string> resolve_launch_command(const CatalogSelection& s, const CatalogProbe& probe) {
  return resolve_launch_command(s, [&](std::string_view c) { return probe.binary_resolves(c); });
}

std::optional<fs::path> resolve_marker_through_file_chain(const fs::path& root, const fs::path& file,
                                                          std::string_view marker, const PathExists& exists_fn) {
  const auto exists = [&](const fs::path& p) { return exists_fn ? exists_fn(p) : exists_following_links(p); };
  if (exists(root / marker)) return root;
  if (has_dot_dot(file)) return std::nullopt;
  const fs::path full = file.is_absolute() ? file : root / file;
  if (!full.has_parent_path() || full.parent_path() == full) return std::nullopt;
  fs::path dir = full.parent_path();
  if (!lies_under(dir, root)) return std::nullopt;
  while (true) {
    if (exists(dir / marker)) return dir;
    if (same_components(dir, root)) return std::nullopt;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<fs::path> selection_resolve_root_marker(const CatalogSelection& s, const fs::path& root,
                                                      const fs::path& file, const CatalogProbe& probe) {
  for (const auto& marker : s.root_markers) {
    if (auto found = probe.resolve_root_marker(root, file, marker)) return found;
    if (probe.root_marker_exists(root, marker)) return root;
  }
  return std::nullopt;
}

bool candidate_root_resolves(const CatalogSelection& s, const fs::path& root, const fs::path& file,
                             const CatalogProbe& probe) {
  return selection_resolve_root_marker(s, root, file, probe).has_value();
}

std::expected<ResolvedCandidate, CandidateFailureKind> selection_resolve_outcome(const CatalogSelection& s,
                                                                                 const fs::path& root,
                                                                                 const fs::path& file,
                                                                                 const CatalogProbe& probe) {
  auto command = resolve_launch_command(s, probe);
  if (!command) return std::unexpected(CandidateFailureKind::command_missing);
  auto dir = selection_resolve_root_marker(s, root, file, probe);
  if (!dir) return std::unexpected(CandidateFailureKind::root_marker_missing);
  return ResolvedCandidate{std::move(*dir), std::move(*command)};
}

std::string CandidateFailure::describe() const {
  if (kind == CandidateFailureKind::root_marker_missing) {
    if (root_markers.empty()) return server_id + ": no project root marker configured";
    return server_id + ": no project root marker found (expected one of: " + join(root_markers, ", ") + ")";
  }
  if (command.empty()) return server_id + ": no command configured";
  std::string aliases;
  if (!command_aliases.empty()) {
    std::vector<std::string> quoted;
    for (const auto& a : command_aliases) quoted.push_back("`" + a + "`");
    aliases = " (or alias " + join(quoted, ", ") + ")";
  }
  return server_id + ": command `" + command + "`" + aliases + " not found on PATH";
}

std::expected<RoutedServer, LspError> route_file(const fs::path& root, const fs::path& file, std::string_view op,
                                                 const CatalogProbe& probe, const ServerOverrides& overrides) {
  const FileNameParts parts = file_name_parts(file);
  std::vector<CandidateFailure> failures;
  const auto consider = [&](CatalogSelection s) -> std::optional<RoutedServer> {
    if (!match_selection(s, parts.name, parts.extension)) return std::nullopt;
    auto outcome = selection_resolve_outcome(s, root, file, probe);
    if (outcome) return RoutedServer{std::move(s), std::move(outcome->root), std::move(outcome->launch_command)};
    failures.push_back(failure_of(s, outcome.error()));
    return std::nullopt;
  };
  const bool diagnostics = op == "diagnostics";
  for (const BuiltinServer* b : weight_ordered()) {
    const auto* o = override_for(overrides, b->id);
    if (builtin_disabled(*b, o)) continue;
    if (b->linter && !diagnostics) continue;
    if (auto routed = consider(merge_server_override(*b, o))) return std::move(*routed);
  }
  for (const auto& name : custom_names(overrides)) {
    const auto& o = overrides.at(name);
    if (custom_disabled(o) || !o.command) continue;
    CatalogSelection s = custom_selection(name, o);
    if (s.is_linter && !diagnostics) continue;
    if (auto routed = consider(std::move(s))) return std::move(*routed);
  }
  const std::string label = file_label(file);
  if (failures.empty()) return std::unexpected(LspError(LspError::Other{label, "no known language server for " + label, {}}));
  std::vector<std::string> descriptions;
  std::vector<std::string> missing;
  for (const auto& f : failures) {
    descriptions.push_back(f.describe());
    if (f.names_missing_command()) {
      missing.push_back(f.command);
      missing.insert(missing.end(), f.command_aliases.begin(), f.command_aliases.end());
    }
  }
  return std::unexpected(LspError(LspError::Other{
      label, "no language server available for " + label + ": " + join(descriptions, "; "), std::move(missing)}));
}

std::vector<CatalogSelection> matched_candidates(std::string_view file_name, const std::optional<std::string>& ext,
                                                 const ServerOverrides& overrides) {
  std::vector<CatalogSelection> out;
  const auto keep = [&](CatalogSelection s) {
    if (!s.is_linter && !s.command.empty() && match_selection(s, file_name, ext)) out.push_back(std::move(s));
  };
  for (const BuiltinServer* b : weight_ordered()) {
    const auto* o = override_for(overrides, b->id);
    if (!builtin_disabled(*b, o)) keep(merge_server_override(*b, o));
  }
  for (const auto& name : custom_names(overrides)) {
    const auto& o = overrides.at(name);
    if (!custom_disabled(o) && o.command) keep(custom_selection(name, o));
  }
  return out;
}

std::vector<CatalogSelection> detect_servers(const fs::path& root, const CatalogProbe& probe,
                                             const ServerOverrides& overrides) {
  std::vector<CatalogSelection> out;
  const auto keep = [&](CatalogSelection s) {
    const bool marked = std::any_of(s.root_markers.begin(), s.root_markers.end(),
                                    [&](const std::string& m) { return probe.root_marker_exists(root, m); });
    if (marked && resolve_launch_command(s, probe)) out.push_back(std::move(s));
  };
  for (const BuiltinServer* b : weight_ordered()) {
    const auto* o = override_for(overrides, b->id);
    if (!builtin_disabled(*b, o)) keep(merge_server_override(*b, o));
  }
  for (const auto& name : custom_names(overrides)) {
    const auto& o = overrides.at(name);
    if (custom_disabled(o) || !o.command) continue;
    CatalogSelection s = custom_selection(name, o);
    if (!s.is_linter) keep(std::move(s));
  }
  return out;
}

// ---- Availability ----

std::vector<CatalogAvailability> probe_catalog_availability(const fs::path& root, const CatalogProbe& probe,
                                                            const ServerOverrides& overrides) {
  std::vector<CatalogSelection> selections = effective_catalog_selections(overrides);
  std::set<std::string> all_markers;
  for (const auto& s : selections) all_markers.insert(s.root_markers.begin(), s.root_markers.end());
  const auto found = probe.root_markers_in_subtree(root, std::vector<std::string>(all_markers.begin(), all_markers.end()));
  std::vector<CatalogAvailability> out;
  for (auto& s : selections) {
    CatalogAvailability a;
    for (const auto& marker : s.root_markers) {
      auto hit = found.find(marker);
      if (hit != found.end() && std::find(a.marker_dirs.begin(), a.marker_dirs.end(), hit->second) == a.marker_dirs.end())
        a.marker_dirs.push_back(hit->second);
    }
    a.available = resolve_launch_command(s, probe).has_value();
    a.selection = std::move(s);
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

std::string normalised_file_type(std::string_view type) {
  return base::ascii_lowercase(strip_leading_dots(base::trim_ascii(type, base::kLineSpace)));
}

bool shares_type(const std::string& type, const CatalogSelection& s) {
  return std::any_of(s.file_types.begin(), s.file_types.end(),
                     [&](const std::string& other) { return normalised_file_type(other) == type; });
}

}  // namespace

std::vector<std::optional<std::string>> superseded_by(const std::vector<CatalogAvailability>& entries) {
  std::vector<std::optional<std::string>> out;
  for (const auto& x : entries) {
    const auto& xs = x.selection;
    if (!x.available || x.marker_dirs.empty() || xs.file_types.empty()) {
      out.emplace_back();
      continue;
    }
    std::vector<const CatalogSelection*> superseders;
    bool covered = true;
    for (const auto& dir : x.marker_dirs) {
      std::vector<const CatalogSelection*> winners;
      for (const auto& w : entries) {
        if (!w.available || w.selection.id == xs.id || !ranks_before(w.selection, xs)) continue;
        if (std::find(w.marker_dirs.begin(), w.marker_dirs.end(), dir) == w.marker_dirs.end()) continue;
        winners.push_back(&w.selection);
      }
      const bool all_types_covered = std::all_of(xs.file_types.begin(), xs.file_types.end(), [&](const std::string& t) {
        const std::string type = normalised_file_type(t);
        return std::any_of(winners.begin(), winners.end(), [&](const CatalogSelection* w) { return shares_type(type, *w); });
      });
      if (!all_types_covered) {
        covered = false;
        break;
      }
      for (const CatalogSelection* w : winners) {
        const bool shares = std::any_of(xs.file_types.begin(), xs.file_types.end(),
                                        [&](const std::string& t) { return shares_type(normalised_file_type(t), *w); });
        const bool listed = std::any_of(superseders.begin(), superseders.end(),
                                        [&](const CatalogSelection* s) { return s->id == w->id; });
        if (shares && !listed) superseders.push_back(w);
      }
    }
    if (!covered || superseders.empty()) {
      out.emplace_back();
      continue;
    }
    const CatalogSelection* best = *std::min_element(
        superseders.begin(), superseders.end(),
        [](const CatalogSelection* a, const CatalogSelection* b) { return ranks_before(*a, *b); });
    out.emplace_back(best->id);
  }
  return out;
}

}  // namespace ow::lsp
