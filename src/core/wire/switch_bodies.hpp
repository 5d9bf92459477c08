// Bodies of POST /model and POST /facet, and the 409 shapes of a model switch.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::core {

struct ModelRequest {
  std::string model;   // matched against the configured models' names
  std::optional<ReasoningEffort> reasoning_effort;
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};
OW_RL_DECLARE(ModelRequest);

struct FacetRequest {
  std::string facet;
  friend bool operator==(const FacetRequest&, const FacetRequest&) = default;
};
OW_RL_DECLARE(FacetRequest);

struct ModelSwitchResponse {
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const ModelSwitchResponse&, const ModelSwitchResponse&) = default;
};
OW_RL_DECLARE(ModelSwitchResponse);

struct FacetSwitchResponse {
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const FacetSwitchResponse&, const FacetSwitchResponse&) = default;
};
OW_RL_DECLARE(FacetSwitchResponse);

// Untagged: told apart by shape and `code`. Only the schema is published; routes write the
// chosen body directly.
struct ModelConflictResponse {
  std::variant<ErrorBody, EditFormatLockedResponse> v;
  friend bool operator==(const ModelConflictResponse&, const ModelConflictResponse&) = default;
};
OW_RL_DECLARE(ModelConflictResponse);

}  // namespace ow::core
