#include "providers/copilot/discovery.hpp"

#include "base/record/json_writer.hpp"
#include "copilot/catalog.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace ow::providers::copilot {
namespace {

namespace json = boost::json;

std::string compact_json_text(const json::value& value) {
  std::string text;
  rl::JsonWriter writer(text);
  rl::serialize_dom(value, writer);
  return text;
}

// "`id`", or the object's compact JSON in backticks cut to 600 characters.
std::string label_of(const json::value& object) {
  if (const json::object* o = object.if_object())
    if (const json::value* id = o->if_contains("id"); id && id->is_string() && !id->as_string().empty())
      return fmt::format("`{}`", std::string_view(id->as_string()));
  return fmt::format("`{}`", cut_detail(compact_json_text(object)));
}

// The kind of a non-null "provider" member; "unspecified" when it names none.
std::optional<std::string> provider_kind(const json::value& object) {
  const json::object* o = object.if_object();
  const json::value* provider = o ? o->if_contains("provider") : nullptr;
  if (!provider || provider->is_null()) return std::nullopt;
  const json::object* settings = provider->if_object();
  const json::value* kind = settings ? settings->if_contains("kind") : nullptr;
  if (!kind || !kind->is_string()) return std::string("unspecified");
  return std::string(kind->as_string());
}

}  // namespace

std::expected<config::DiscoveredProviderCatalog, ProviderError> copilot_catalog_from_listing(std::string_view provider,
                                                                                           const core::CopilotAccountLoginV1& account,
                                                                                           const std::vector<json::value>& raw_models) {
  std::vector<std::string> warnings;
  std::vector<ow::copilot::CopilotModelRecord> records;
  records.reserve(raw_models.size());
  for (const json::value& object : raw_models) {
    if (auto kind = provider_kind(object); kind && *kind != "copilot") {
      warnings.push_back(fmt::format(
          "skipped Copilot catalog entry {}: its model provider kind is `{}`, and Ostrawind serves GitHub Copilot models only",
          label_of(object), *kind));
      continue;
    }
    auto record = ow::copilot::decode_model_record(object);
    if (!record) {
      warnings.push_back(fmt::format("skipped a malformed Copilot catalog entry {}: {}", label_of(object), record.error()));
      continue;
    }
    records.push_back(std::move(*record));
  }
  ow::copilot::NormalizedCatalog normalized = ow::copilot::normalize_catalog(provider, records);
  std::vector<config::DiscoveredModel> models = normalized.discovered_models_for_account(account);
  warnings.insert(warnings.end(), std::make_move_iterator(normalized.warnings.begin()), std::make_move_iterator(normalized.warnings.end()));
  if (models.empty()) {
    std::string message = fmt::format(
        "GitHub Copilot signed in as {} published no model this account can use, so Ostrawind has no Copilot model to offer",
        account.as_str());
    for (std::size_t i = 0; i < warnings.size(); ++i) message += (i == 0 ? ": " : "; ") + warnings[i];
    return std::unexpected(typed_error("copilot_catalog_empty", std::move(message)));
  }
  config::DiscoveredProviderCatalog catalog = config::DiscoveredProviderCatalog::live(std::string(provider), std::move(models));
  catalog.warnings = std::move(warnings);
  return catalog;
}

json::value copilot_raw_record(const core::CopilotAccountLoginV1& account, const std::vector<json::value>& raw_models) {
  json::array models(raw_models.begin(), raw_models.end());
  return json::object{{"account_login", account.as_str()}, {"models", std::move(models)}};
}

std::optional<std::string_view> copilot_raw_record_account(const json::value& record) {
  const json::object* object = record.if_object();
  const json::value* login = object ? object->if_contains("account_login") : nullptr;
  if (!login || !login->is_string()) return std::nullopt;
  return std::string_view(login->as_string());
}

std::optional<config::DiscoveredProviderCatalog> normalize_cached_copilot_catalog(std::string_view provider, const json::value& record) {
  auto text = copilot_raw_record_account(record);
  if (!text) return std::nullopt;
  auto account = core::CopilotAccountLoginV1::make(std::string(*text));
  if (!account) return std::nullopt;
  const json::value* models = record.as_object().if_contains("models");
  if (!models || !models->is_array()) return std::nullopt;
  std::vector<json::value> raw(models->as_array().begin(), models->as_array().end());
  auto catalog = copilot_catalog_from_listing(provider, *account, raw);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

}  // namespace ow::providers::copilot
