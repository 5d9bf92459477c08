#include "config/loader/convert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "config/loader/migration.hpp"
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

}  // namespace

std::expected<AuthoredConfig, std::string> authored_from_value(DocumentValue document,
                                                               const std::optional<std::filesystem::path>& source_path,
                                                               const std::vector<std::string>& flagged_group_names) {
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
  if (!authored) return std::unexpected(authored.error().display());
  std::vector<std::string> flagged = flagged_group_names;
  std::ranges::sort(flagged);
  flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
  authored->legacy_tier_roots = std::move(flagged);
  return std::move(*authored);
}

}  // namespace ow::config
