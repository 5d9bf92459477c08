// Model selectors ("model(effort)[key=value,...]") and request-option capabilities: which
// options a dialect and a catalog model accept, how keys and values are canonicalized, the
// parse of a selector against them, and its resolution against the resolved configuration.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model.hpp"
#include "config/provider.hpp"
#include "core/options/request_option_declaration.hpp"

namespace ow::config {

struct Config;

struct CapabilitySetError {
  enum class Kind : std::uint8_t { duplicate_key, alias_collision };
  Kind kind = Kind::duplicate_key;
  std::string key;
  std::string display() const;
  friend bool operator==(const CapabilitySetError&, const CapabilitySetError&) = default;
};

struct RequestOptionParseError {
  struct InvalidSyntax {
    friend bool operator==(const InvalidSyntax&, const InvalidSyntax&) = default;
  };
  struct InvalidModelReference {
    friend bool operator==(const InvalidModelReference&, const InvalidModelReference&) = default;
  };
  struct DuplicateKey {
    core::RequestOptionKey key;
    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
  };
  std::variant<InvalidSyntax, InvalidModelReference, core::UnknownOptionKey, core::InvalidOptionValue,
               core::QuarantinedOption, core::IncompatibleOptions, DuplicateKey, CapabilitySetError>
      v;
  std::string display() const;
  friend bool operator==(const RequestOptionParseError&, const RequestOptionParseError&) = default;
};

// What one model accepts: declarations by canonical key, and alias keys pointing at them.
class RequestOptionCapabilitySet {
 public:
  static std::expected<RequestOptionCapabilitySet, CapabilitySetError> make(
      std::vector<core::RequestOptionDeclaration> declarations);
  std::expected<void, CapabilitySetError> insert_new(core::RequestOptionDeclaration declaration);
  std::expected<void, CapabilitySetError> insert(core::RequestOptionDeclaration declaration);
  const core::RequestOptionDeclaration* get(std::string_view key_or_alias) const;
  std::optional<core::RequestOptionKey> canonical_key(std::string_view key_or_alias) const;
  std::expected<std::pair<core::RequestOptionKey, core::RequestOptionValue>, RequestOptionParseError>
  canonicalize_assignment(std::string_view key, const core::RequestOptionValue& value) const;
  const std::map<core::RequestOptionKey, core::RequestOptionDeclaration>& declarations() const { return declarations_; }
  friend bool operator==(const RequestOptionCapabilitySet&, const RequestOptionCapabilitySet&) = default;

 private:
  std::map<core::RequestOptionKey, core::RequestOptionDeclaration> declarations_;
  std::map<core::RequestOptionKey, core::RequestOptionKey> aliases_;
};

struct ParsedSelector {
  core::InferenceBehavior reference;
  core::RequestOptionAssignmentMap options;
  // The model, "(effort)" when present, "[k=v,...]" in key order when there are options.
  std::string to_canonical_string() const;
  friend bool operator==(const ParsedSelector&, const ParsedSelector&) = default;
};

std::expected<void, RequestOptionParseError> validate_selector_syntax(std::string_view selector);
std::expected<ParsedSelector, RequestOptionParseError> parse_selector(std::string_view selector,
                                                                      const RequestOptionCapabilitySet& capabilities);
std::expected<ParsedSelector, RequestOptionParseError> parse_model_selector(
    std::string_view selector, const RequestOptionCapabilitySet& capabilities);

// The dialect's own declarations.
RequestOptionCapabilitySet request_option_capability_set(ApiType api_type);
// A catalog model's declarations (empty when the catalog id or the model is unknown).
std::vector<core::RequestOptionDeclaration> catalog_request_option_declarations(std::string_view catalog_id,
                                                                                 std::string_view wire_id);
RequestOptionCapabilitySet request_option_capabilities_for(ApiType api_type, std::optional<std::string_view> catalog_id,
                                                           std::string_view wire_id);
RequestOptionCapabilitySet request_option_capabilities(ApiType api_type, std::optional<std::string_view> catalog_id,
                                                       const ModelConfig& model);
// Through the provider the model names; empty when no provider has that name.
RequestOptionCapabilitySet request_option_capabilities_for_model(const Config& config, const ModelConfig& model);

struct QualifiedModelError {
  struct InvalidModelReference {
    std::string message;
  };
  struct ModelNotConfigured {
    std::string model;
  };
  struct InvalidReasoningEffort {
    std::string message;
  };
  std::variant<InvalidModelReference, ModelNotConfigured, InvalidReasoningEffort, RequestOptionParseError> v;
  std::string display() const;
};

struct ResolvedModelSelection {
  std::string name;   // the configured name
  ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  ParsedSelector parsed;
  core::ResolvedSelectionV1 resolved_selection(core::RequestOptionAssignmentMap options) const;
};

std::expected<ResolvedModelSelection, QualifiedModelError> resolve_qualified_model(std::string_view selector,
                                                                                   const Config& config);

}  // namespace ow::config
