#include "config/loader/migration.hpp"

#include <fmt/format.h>

#include "config/authored_config.hpp"
#include "config/model_groups.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

const std::array<ChordMove, 8> kLegacyChordMoves = {{
    {"editor", "chord", "open-editor"},
    {"prompt", "facet-chord", "prompt-facet-typeahead"},
    {"navigation", "entry-chord", "enter-navigation"},
    {"navigation", "exit-chord", "exit-navigation"},
    {"navigation", "backing-copy-chord", "copy-card"},
    {"copy", "copy-prompt-chord", "copy-prompt"},
    {"copy", "cut-prompt-chord", "cut-prompt"},
    {"paste", "local-paste-chord", "local-paste"},
}};

namespace {

// The object at `key`, created when missing; null when the key holds something else.
DocumentValue* object_at(DocumentValue& parent, std::string_view key) {
  DocumentValue* v = parent.find(key);
  if (!v) return &parent.set(key, DocumentValue::object());
  return v->is_object() ? v : nullptr;
}

// A best-effort view of a document's groups for comparing first choices; entries that would
// not read are left out.
AuthoredModelGroups groups_view(const DocumentValue& modelgroups) {
  AuthoredModelGroups out;
  for (const auto& m : modelgroups.members()) {
    auto name = core::ModelGroupName::make(m.key);
    auto value = read_document<ModelGroupValue>(m.value);
    if (name && value) out.insert_or_assign(std::move(*name), std::move(*value));
  }
  return out;
}

// The first leaf a selection reaches when every valid leaf counts as available.
std::optional<std::string> first_choice(const AuthoredModelGroups& groups, std::string_view selection) {
  auto all_available = [](std::string_view) { return LeafAvailability::Available; };
  if (auto ref = parse_group_reference(selection)) {
    auto name = core::ModelGroupName::make(*ref);
    if (!name) return std::nullopt;
    auto evaluated = evaluate_group(groups, *name, all_available);
    if (!evaluated || evaluated->available.empty()) return std::nullopt;
    return evaluated->available.front().selector;
  }
  return std::string(selection);
}

}  // namespace

void move_legacy_chords(DocumentValue& document, bool strings_only) {
  DocumentValue* tui = document.find("tui");
  if (!tui || !tui->is_object()) return;
  for (const ChordMove& move : kLegacyChordMoves) {
    DocumentValue* section = tui->find(move.section);
    if (!section || !section->is_object()) continue;
    DocumentValue* held = section->find(move.key);
    if (!held) continue;
    DocumentValue value = std::move(*held);
    section->erase(move.key);
    if (strings_only && !value.is_string()) {
      section->set(move.key, std::move(value));
      continue;
    }
    DocumentValue* keyboard = object_at(*tui, "keyboard");
    DocumentValue* commands = keyboard ? object_at(*keyboard, "commands") : nullptr;
    if (commands && !commands->contains(move.command)) commands->set(move.command, std::move(value));
  }
}

std::optional<std::string> migrate_legacy_shape(DocumentValue& document, bool strings_only) {
  move_legacy_chords(document, strings_only);
  DocumentValue* models = document.find("models");
  if (!models || !models->is_object()) return std::nullopt;
  for (auto& m : models->members()) {
    DocumentValue* inherits = m.value.find("inherits");
    if (!inherits) continue;
    if (inherits->is_null() || (inherits->is_bool() && !inherits->as_bool())) {
      m.value.erase("inherits");
    } else if (inherits->is_bool()) {
      return m.key;
    }
  }
  return std::nullopt;
}

void set_current_version(DocumentValue& document) {
  if (document.is_object()) document.set("version", DocumentValue::from_u64(AuthoredConfig::kCurrentVersion));
}

std::expected<MigratedLayer, LayerMigrationError> migrate_layer(DocumentValue document,
                                                                const std::filesystem::path& source) {
  auto fail = [&](std::string path, std::string message) {
    return std::unexpected(LayerMigrationError{source, std::move(path), std::move(message)});
  };
  std::uint64_t version = 1;
  if (const DocumentValue* v = document.find("version")) {
    if (v->kind() != DocumentKind::u64) return fail("version", "version must be an integer");
    if (v->as_u64() >= 256) return fail("version", "version is too large");
    version = v->as_u64();
    if (version != 1 && version != 2 && version != 3 && version != 4)
      return fail("version", fmt::format("unsupported app config version {}; supported versions are 1, 2, 3, and 4", version));
  }
  if (version <= 2) {
    if (auto model = migrate_legacy_shape(document, false))
      return fail("models." + *model + ".inherits",
                  "legacy `inherits: true` cannot be migrated because no parent model name is stored");
  }
  if (!document.is_object()) return fail("$", "app config must be an object");

  MigratedLayer out;
  if (const DocumentValue* held = document.find("defaults")) {
    DocumentValue defaults = *held;
    document.erase("defaults");
    if (!defaults.is_object()) return fail("defaults", "defaults must be an object");
    if (const DocumentValue* existing = document.find("modelgroups"); existing && !existing->is_object())
      return fail("modelgroups", "modelgroups must be an object");
    DocumentValue& modelgroups = *object_at(document, "modelgroups");
    for (const auto& m : defaults.members()) {
      if (m.key != "full" && m.key != "mini" && m.key != "nano") continue;
      const std::string path = "defaults." + m.key;
      if (m.value.is_null()) return fail(path, "null tier defaults are not valid; omit the tier to inherit");
      if (!m.value.is_string()) return fail(path, "tier default must be a selector string");
      const std::string& selection = m.value.as_string();
      const std::string group = "ostrawind:default_model_" + m.key;
      if (!modelgroups.contains(group)) {
        if (!parse_group_reference(selection)) {
          modelgroups.set(group, DocumentValue::string(selection));
          out.legacy_tier_roots.push_back(group);
        }
        continue;
      }
      const AuthoredModelGroups view = groups_view(modelgroups);
      auto legacy = first_choice(view, selection);
      auto authored = first_choice(view, "@mg:" + group);
      if (legacy && authored && *legacy != *authored)
        out.warnings.push_back(ConfigDiagnostic::warning(
            "modelgroups." + group,
            fmt::format("authored model group `{}` takes precedence over the legacy `defaults.{} = {}` in {}; the "
                        "legacy choice is dropped",
                        group, m.key, core::debug_quote(selection), source.string())));
    }
  }

  if (const DocumentValue* modelgroups = document.find("modelgroups")) {
    if (!modelgroups->is_object()) return fail("modelgroups", "modelgroups must be an object");
    for (const auto& m : modelgroups->members()) {
      const std::string path = "modelgroups." + m.key;
      if (m.key.starts_with(core::ModelGroupName::kReservedPrefix) && !is_shipped_model_group_name(m.key))
        return fail(path, "unknown reserved ostrawind model group; use a shipped name");
      if (m.value.is_null()) return fail(path, "group values cannot be null; omit the key to inherit");
      auto value = read_document<ModelGroupValue>(m.value);
      if (!value) return fail(path, "group must be a selector string or a list of strings: " + value.error().display());
      const auto members = value->members();
      if (members.empty()) return fail(path, "group member list must not be empty");
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        if (auto ref = parse_group_reference(members[i])) {
          if (ref->empty()) return fail(at, "group reference name must not be empty");
          auto name = core::ModelGroupName::make(*ref);
          if (!name) return fail(at, name.error().display());
          if (name->is_reserved() && !is_shipped_model_group_name(name->as_str()))
            return fail(at, "unknown reserved ostrawind model group reference; use a shipped name");
        } else if (auto bad = validate_leaf_selector(members[i])) {
          return fail(at, *bad);
        }
      }
    }
  }
  set_current_version(document);
  out.document = std::move(document);
  return out;
}

}  // namespace ow::config
