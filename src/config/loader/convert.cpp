#include "config/loader/convert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "config/loader/migration.hpp"
#include "config/loader/substitution.hpp"
#include "config/provider.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

std::optional<std::string> migrate_old_version(DocumentValue& document) {
  if (!document.is_object()) return std::nullopt;
  auto model = migrate_legacy_shape(document, true);
  if (!model) return std::nullopt;
  return "models." + *model +
         ".inherits: legacy `inherits: true` cannot be migrated because no parent model name is stored; use "
         "`inherits: \"parent-model-name\"` in app config version 3";
}

std::optional<std::string> unsupported_protocols(const DocumentValue& document) {
  const DocumentValue* providers = document.find("providers");
  if (!providers || !providers->is_object()) return std::nullopt;
  std::string joined;
  for (const auto& m : providers->members()) {
    const DocumentValue* protocol = m.value.find("protocol");
    if (!protocol || !protocol->is_string() || protocol_from_str(protocol->as_string())) continue;
    if (!joined.empty()) joined += "; ";
    joined += fmt::format(
        "providers.{}.protocol: provider {} uses protocol {}, which this version of Ostrawind does not support; remove "
        "the provider from the configuration or upgrade Ostrawind",
        m.key, core::debug_quote(m.key), core::debug_quote(protocol->as_string()));
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// The value of `document` whose JSON text holds `at`: just after a value (a wrong scalar, a
// missing field) or just before a container read as something else. The deepest one wins.
void find_value_at(rl::JsonNode node, const DocumentValue& value, const std::string& pointer, rl::SourcePos at,
                   std::optional<ReadFailurePlace>& found) {
  if (node.end_position() == at || node.before_position() == at) found = ReadFailurePlace{pointer, value.pos().line};
  if (node.kind() == rl::NodeKind::object && value.is_object() && node.size() == value.members().size()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      find_value_at(node.value(i), value.members()[i].value,
                    pointer + "/" + escape_pointer_token(value.members()[i].key), at, found);
    }
  } else if (node.kind() == rl::NodeKind::array && value.is_array() && node.size() == value.items().size()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      find_value_at(node.element(i), value.items()[i], pointer + "/" + std::to_string(i), at, found);
    }
  }
}

// The typed read keeps no positions (a document is a value); to tell where it stopped, it is
// done again on the document's JSON text, whose positions lead back to a value. Only a second
// failure worded as the first is trusted: a read from text may word an error otherwise.
std::optional<ReadFailurePlace> locate_read_failure(const DocumentValue& document, const rl::ReadError& first) {
  auto tree = to_json_tree(document);
  if (!tree) return std::nullopt;
  AuthoredConfig out{};
  auto again = rl::detail::read_node(ow_rl_ops(rl::tag_t<AuthoredConfig>{}), &out, tree->root());
  if (again || again.error().message != first.message || !again.error().pos) return std::nullopt;
  std::optional<ReadFailurePlace> found;
  find_value_at(tree->root(), document, "", *again.error().pos, found);
  return found;
}

}  // namespace

std::string pointer_place(std::string_view pointer, std::uint32_t line) {
  std::string out = "at " + (pointer.empty() ? std::string("/") : std::string(pointer));
  if (line != 0) out += ", line " + std::to_string(line);
  return out;
}

std::expected<AuthoredConfig, std::string> authored_from_value(DocumentValue document,
                                                               const std::optional<std::filesystem::path>& source_path,
                                                               const std::vector<std::string>& flagged_group_names,
                                                               std::optional<ReadFailurePlace>* failed_at) {
  bool migrate = true;
  if (const DocumentValue* v = document.find("version")) {
    if (v->kind() != DocumentKind::u64) return std::unexpected("app config version must be a number");
    if (v->as_u64() >= 256) return std::unexpected("app config version is too large");
    const std::uint64_t version = v->as_u64();
    if (version == 3 || version == 4) {
      migrate = false;
    } else if (version != 1 && version != 2) {
      return std::unexpected(
          fmt::format("unsupported app config version {}; supported versions are 1, 2, 3, and 4", version));
    }
  }
  if (migrate) {
    if (auto failure = migrate_old_version(document)) return std::unexpected(*failure);
    set_current_version(document);
  }
  if (auto refused = unsupported_protocols(document)) return std::unexpected(*refused);

  const std::string source = source_path ? source_path->string() : std::string();
  auto report = [&](const std::string& path) {
    if (source_path) {
      OW_LOG_WARN(kLoaderLogTarget, "ignoring unknown config field", {"path", path}, {"source_path", source});
    } else {
      OW_LOG_WARN(kLoaderLogTarget, "ignoring unknown config field", {"path", path});
    }
  };
  auto authored = read_document_tracked<AuthoredConfig>(document, report);
  if (!authored) {
    if (failed_at) *failed_at = locate_read_failure(document, authored.error());
    return std::unexpected(authored.error().display());
  }
  std::vector<std::string> flagged = flagged_group_names;
  std::ranges::sort(flagged);
  flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
  authored->legacy_tier_roots = std::move(flagged);
  return std::move(*authored);
}

}  // namespace ow::config
