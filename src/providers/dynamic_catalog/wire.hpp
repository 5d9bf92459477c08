// The documents of the three catalog services as they are read: every field optional unless
// noted, unknown keys ignored, null read as absent only where the default is "absent".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "base/record/read_error.hpp"

namespace ow::providers::dynamic_catalog {

struct UmansDeprecation {
  std::optional<std::string> sunset_date;
  std::optional<std::string> replacement;
};
OW_RL_DECLARE(UmansDeprecation);

struct UmansReasoning {
  bool supported = false;
  bool can_disable = false;
  std::vector<std::string> levels;
  std::optional<std::string> default_level;
};
OW_RL_DECLARE(UmansReasoning);

struct UmansCapabilities {
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<std::uint32_t> recommended_max_tokens;
  std::optional<std::uint32_t> context_window;
  // A boolean is kept as "true" or "false"; a text (such as "via-handoff") as it is.
  std::optional<std::string> supports_vision;
  std::optional<bool> supports_tools;
  UmansReasoning reasoning;
};
OW_RL_DECLARE(UmansCapabilities);

struct UmansModelInfo {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<UmansDeprecation> deprecation;
  UmansCapabilities capabilities;
};
OW_RL_DECLARE(UmansModelInfo);

// Keyed by model identifier, visited in ascending key order.
using UmansDocument = std::map<std::string, UmansModelInfo>;
// Read where the map's record operations are defined (the records file).
std::expected<UmansDocument, rl::ReadError> read_umans_document(rl::JsonNode document);

struct NeuralwattCapabilities {
  std::optional<bool> tools, vision, reasoning, reasoning_effort, json_mode, streaming, system_role, developer_role;
  std::optional<std::string> task;
};
OW_RL_DECLARE(NeuralwattCapabilities);

struct NeuralwattLimits {
  std::optional<std::uint32_t> max_context_length;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::uint32_t> max_images;
};
OW_RL_DECLARE(NeuralwattLimits);

struct NeuralwattModelMetadata {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<NeuralwattCapabilities> capabilities;
  std::optional<NeuralwattLimits> limits;
  std::optional<bool> deprecated;
  std::optional<std::string> deprecated_message;
};
OW_RL_DECLARE(NeuralwattModelMetadata);

struct NeuralwattModel {
  std::string id;   // required
  std::optional<std::uint32_t> max_model_len;
  std::optional<NeuralwattModelMetadata> metadata;
};
OW_RL_DECLARE(NeuralwattModel);

struct NeuralwattModelsResponse {
  std::vector<NeuralwattModel> data;
};
OW_RL_DECLARE(NeuralwattModelsResponse);

struct OpenRouterArchitecture {
  std::vector<std::string> input_modalities;
};
OW_RL_DECLARE(OpenRouterArchitecture);

struct OpenRouterTopProvider {
  std::optional<std::uint32_t> max_completion_tokens;
};
OW_RL_DECLARE(OpenRouterTopProvider);

struct OpenRouterReasoning {
  std::vector<std::string> supported_efforts;
  std::optional<std::string> default_effort;
  bool mandatory = false;
};
OW_RL_DECLARE(OpenRouterReasoning);

struct OpenRouterModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> context_length;
  OpenRouterArchitecture architecture;
  OpenRouterTopProvider top_provider;
  std::vector<std::string> supported_parameters;
  std::optional<OpenRouterReasoning> reasoning;
  std::optional<std::string> expiration_date;
};
OW_RL_DECLARE(OpenRouterModel);

struct OpenRouterModelsResponse {
  std::vector<OpenRouterModel> data;
};
OW_RL_DECLARE(OpenRouterModelsResponse);

// OpenRouter's model list read strictly: `data` and every `id` are required.
struct OpenRouterModelListEntry {
  std::string id;
};
OW_RL_DECLARE(OpenRouterModelListEntry);

struct OpenRouterModelsListResponse {
  std::vector<OpenRouterModelListEntry> data;
};
OW_RL_DECLARE(OpenRouterModelsListResponse);

}  // namespace ow::providers::dynamic_catalog
