#include "config/loader/effective/rewrite.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/model_groups.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

std::unexpected<Error> refused(std::string_view kind, std::string_view from, std::string_view to, std::string reason) {
  return std::unexpected(
      Error{error::InvalidAuthoredRewrite{std::string(kind), std::string(from), std::string(to), std::move(reason)}});
}

template <class Map>
std::expected<void, Error> check_names(const Map& map, std::string_view kind, std::string_view from, std::string_view to) {
  if (from == to) return refused(kind, from, to, "source and destination are identical");
  if (!map.contains(from)) return refused(kind, from, to, "source does not exist");
  if (map.contains(to)) return refused(kind, from, to, "destination already exists");
  return {};
}

// Moves the entry `from` to the end of the map under `to`.
template <class Map>
bool move_entry(Map& map, std::string_view from, std::string to) {
  auto it = map.find(from);
  if (it == map.end()) return false;
  auto value = std::move(it->second);
  map.erase(from);
  map.insert_or_assign(std::move(to), std::move(value));
  return true;
}

// A legacy tier default's model part and its effort suffix ("(...)" at the end), if any.
std::pair<std::string_view, std::string_view> split_tier_default(std::string_view text) {
  const std::string_view t = base::trim_unicode_whitespace(text);
  if (t.ends_with(')')) {
    const std::size_t open = t.rfind('(');
    if (open != std::string_view::npos && open + 1 < t.size() - 1) {
      const std::string_view model = base::trim_unicode_whitespace(t.substr(0, open));
      if (!model.empty()) return {model, t.substr(open)};
    }
  }
  return {t, {}};
}

void rewrite_tier_defaults(ModelClassDefaults& defaults, auto&& rewrite_model_part) {
  for (auto* tier : {&defaults.full, &defaults.mini, &defaults.nano}) {
    if (!*tier) continue;
    const auto [model, suffix] = split_tier_default(**tier);
    if (auto renamed = rewrite_model_part(model)) **tier = *renamed + std::string(suffix);
  }
}

}  // namespace

std::expected<void, Error> rewrite_authored_model_name(AuthoredConfig& config, std::string_view from, std::string_view to) {
  if (auto r = check_names(config.models, "model", from, to); !r) return r;
  AuthoredConfig out = config;
  if (!move_entry(out.models, from, std::string(to))) return refused("model", from, to, "source does not exist");
  rewrite_tier_defaults(out.defaults, [&](std::string_view model) -> std::optional<std::string> {
    if (model == from) return std::string(to);
    return std::nullopt;
  });
  for (auto& [name, group] : out.modelgroups) {
    auto rewrite = [&](std::string& member) {
      if (parse_group_reference(member)) return;
      const std::size_t cut = member.find_first_of("([");
      const std::string_view head = std::string_view(member).substr(0, cut);
      if (base::trim_unicode_whitespace(head) != from) return;
      std::string renamed(to);
      if (cut != std::string::npos) renamed += member.substr(cut);
      member = std::move(renamed);
    };
    if (auto* one = std::get_if<std::string>(&group.v)) {
      rewrite(*one);
    } else {
      for (std::string& member : std::get<std::vector<std::string>>(group.v)) rewrite(member);
    }
  }
  for (auto& [name, model] : out.models) {
    if (!model.inherits || model.inherits->as_str() != from) continue;
    auto target = ModelInheritanceTargetV1::make(std::string(to));
    if (!target) return refused("model", from, to, target.error().display());
    model.inherits = std::move(*target);
  }
  if (auto& matcher = out.autonomous_permission_matcher; matcher && matcher->classifier_model == from)
    matcher->classifier_model = std::string(to);
  config = std::move(out);
  return {};
}

std::expected<void, Error> rewrite_authored_provider_name(AuthoredConfig& config, std::string_view from,
                                                          std::string_view to) {
  if (auto r = check_names(config.providers, "provider", from, to); !r) return r;
  const std::string old_prefix = std::string(from) + "/";
  const std::string new_prefix = std::string(to) + "/";
  std::vector<std::pair<std::string, std::string>> moves;   // (old key, new key) in map order
  for (const auto& [key, model] : config.models)
    if (key.starts_with(old_prefix)) moves.emplace_back(key, new_prefix + key.substr(old_prefix.size()));
  for (const auto& [old_key, new_key] : moves) {
    const bool moved_too = std::ranges::any_of(moves, [&](const auto& m) { return m.first == new_key; });
    if (config.models.contains(new_key) && !moved_too)
      return refused("provider", from, to, fmt::format("model key destination {} already exists", core::debug_quote(new_key)));
  }
  AuthoredConfig out = config;
  if (!move_entry(out.providers, from, std::string(to))) return refused("provider", from, to, "source does not exist");
  std::vector<std::pair<std::string, AuthoredModelOverride>> entries;
  for (const auto& [old_key, new_key] : moves) {
    auto it = out.models.find(old_key);
    if (it == out.models.end())
      return refused("provider", from, to, fmt::format("model source {} disappeared during rewrite", core::debug_quote(old_key)));
    entries.emplace_back(new_key, std::move(it->second));
    out.models.erase(old_key);
  }
  for (auto& [key, model] : entries) out.models.insert_or_assign(std::move(key), std::move(model));
  for (auto& [name, model] : out.models)
    if (model.provider == from) model.provider = std::string(to);
  rewrite_tier_defaults(out.defaults, [&](std::string_view model) -> std::optional<std::string> {
    if (!model.starts_with(old_prefix)) return std::nullopt;
    return new_prefix + std::string(model.substr(old_prefix.size()));
  });
  config = std::move(out);
  return {};
}

}  // namespace ow::config
