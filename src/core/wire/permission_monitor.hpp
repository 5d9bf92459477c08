// The permission strategy of a session (standard, bypass, bypass_plus, autonomous), the
// classifier model that judges tool calls in autonomous mode, and the bodies of
// GET and POST /permission-monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/options/model_selection.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/wire/classifier.hpp"

namespace ow::core {

// A closed record: one provider model, no failover.
struct ModelLocator {
  std::string provider;
  std::string provider_name;
  friend bool operator==(const ModelLocator&, const ModelLocator&) = default;
};
OW_RL_DECLARE(ModelLocator);

struct ClassifierGroupRef {
  ModelGroupName group;
  friend bool operator==(const ClassifierGroupRef&, const ClassifierGroupRef&) = default;
};
OW_RL_DECLARE(ClassifierGroupRef);

// Produced only by reading a shape this build does not know; consumers that would execute it
// refuse it, and none falls back to a default model.
struct UnknownClassifierRef {
  std::string unknown;   // at most 64 scalar values when produced by the reader
  friend bool operator==(const UnknownClassifierRef&, const UnknownClassifierRef&) = default;
};
OW_RL_DECLARE(UnknownClassifierRef);

// Untagged on the wire; see the reader for how shapes are told apart.
struct ClassifierModelSelection {
  std::variant<ModelLocator, ClassifierGroupRef, UnknownClassifierRef> v;
  friend bool operator==(const ClassifierModelSelection&, const ClassifierModelSelection&) = default;
};
OW_RL_DECLARE(ClassifierModelSelection);

struct ClassifierRiskLevelTolerantV1 {
  std::variant<ClassifierRiskLevel, std::string> v;
  friend bool operator==(const ClassifierRiskLevelTolerantV1&, const ClassifierRiskLevelTolerantV1&) = default;
};
OW_RL_DECLARE(ClassifierRiskLevelTolerantV1);

struct ClassifierPermissivenessLevelTolerantV1 {
  std::variant<ClassifierPermissivenessLevel, std::string> v;
  friend bool operator==(const ClassifierPermissivenessLevelTolerantV1&,
                         const ClassifierPermissivenessLevelTolerantV1&) = default;
};
OW_RL_DECLARE(ClassifierPermissivenessLevelTolerantV1);

struct PermissionMonitor {
  struct Standard {
    friend bool operator==(const Standard&, const Standard&) = default;
  };
  struct Bypass {
    friend bool operator==(const Bypass&, const Bypass&) = default;
  };
  struct BypassPlus {
    friend bool operator==(const BypassPlus&, const BypassPlus&) = default;
  };
  struct Autonomous {
    std::optional<ClassifierModelSelection> classifier_model;
    std::optional<std::string> classifier_rules;
    std::uint32_t max_consecutive_denials = 3;
    friend bool operator==(const Autonomous&, const Autonomous&) = default;
  };
  std::variant<Standard, Bypass, BypassPlus, Autonomous> v;
  friend bool operator==(const PermissionMonitor&, const PermissionMonitor&) = default;
};
OW_RL_DECLARE(PermissionMonitor);

enum class PermissionMonitorMode { standard, bypass, bypass_plus, autonomous };
OW_RL_DECLARE(PermissionMonitorMode);

struct PermissionMonitorRequest {
  PermissionMonitorMode mode = PermissionMonitorMode::standard;
  friend bool operator==(const PermissionMonitorRequest&, const PermissionMonitorRequest&) = default;
};
OW_RL_DECLARE(PermissionMonitorRequest);

struct PermissionMonitorResponse {
  PermissionMonitor monitor;
  PermissionMonitor config_default;
  std::optional<PermissionMonitor> configured_autonomous;
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const PermissionMonitorResponse&, const PermissionMonitorResponse&) = default;
};
OW_RL_DECLARE(PermissionMonitorResponse);

}  // namespace ow::core
