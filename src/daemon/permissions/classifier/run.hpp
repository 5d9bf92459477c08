// One classifier run: resolve the model route, ask one candidate after another, and return an
// assessment or the error that ended the run. Per candidate: a forced attempt when the provider
// can force the decision tool, and one relaxed retry. The run decides nothing about permissions:
// no caching, no denial counting, no back-off; callers do that and may drop a run at any await.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/permissions/classifier/classifier_error.hpp"
#include "daemon/permissions/classifier/request.hpp"
#include "daemon/permissions/classifier/route.hpp"
#include "providers/factory.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::permissions::classifier {

// The call under review. The run reads the logged fields and overwrites `classifier_model`
// with each candidate's name; the rest goes to the prompt.
struct ClassifierSession {
  ClassifierPromptInput input;   // input.subagent is the issuing sub-agent's handle
  std::string classifier_model;
};

// The configured providers by provider key, as one snapshot for the run.
class ClassifierProviders {
 public:
  virtual ~ClassifierProviders() = default;
  // Null when no provider has that key.
  virtual providers::ProviderHandle find(std::string_view key) const = 0;
};

// Builds every configured provider entry through a factory once; an entry the factory refuses
// is left out (and logged), so calls to it end as provider-unavailable.
class FactoryClassifierProviders final : public ClassifierProviders {
 public:
  FactoryClassifierProviders(const config::Config& config, const providers::ProviderFactory& factory);
  providers::ProviderHandle find(std::string_view key) const override;

 private:
  std::map<std::string, providers::ProviderHandle, std::less<>> providers_;
};

struct AutopsyDestination {
  std::filesystem::path sessions_dir;
  std::string session_id;
};

enum class AutopsyStage { stream_start, stream_chunk };
std::string_view as_str(AutopsyStage stage);

// What a provider-failure autopsy of the classifier records (origin "permission_classifier";
// the classifier never has a partial response).
struct ClassifierAutopsy {
  AutopsyStage stage = AutopsyStage::stream_start;
  core::PromptId prompt_id;
  std::optional<std::string> subagent_handle;
  std::string session_id;
  std::string model_name;
  std::string provider;
  std::string provider_name;
  core::ProviderError error;
  std::optional<providers::ProviderRequestDiagnostics> request_metadata;
};

// Writes autopsies; the daemon's operations support provides the file writer.
class ClassifierAutopsyWriter {
 public:
  virtual ~ClassifierAutopsyWriter() = default;
  virtual rt::Task<std::expected<void, std::string>> write(ClassifierAutopsy autopsy, AutopsyDestination destination) = 0;
};

// Snapshots that stay fixed for one run, and the caller's identity settings.
struct ClassifierRunContext {
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const ClassifierProviders> providers;
  std::shared_ptr<const model_routing::ModelRoutingCatalog> catalog;
  std::optional<core::ClassifierModelSelection> classifier_model;
  std::optional<AutopsyDestination> autopsy;   // given: request metadata is collected and autopsies written
  std::shared_ptr<ClassifierAutopsyWriter> autopsy_writer;
  std::shared_ptr<std::atomic<bool>> forced_choice_rejected;   // shared by every run of the daemon
  std::optional<std::string> session_id;
  std::optional<std::string> root_conversation_id;
  bool send_session_header = false;
};

using ClassifierResult = std::expected<ClassifierAssessment, ClassifierError>;

rt::Task<ClassifierResult> run_classifier(ClassifierSession session, ClassifierRunContext context);

// One candidate: at most two attempts, the second always relaxed.
struct CandidateRun {
  ClassifierSession session;
  config::ModelConfig candidate;
  providers::ProviderHandle provider;
  std::optional<AutopsyDestination> autopsy;
  std::shared_ptr<ClassifierAutopsyWriter> autopsy_writer;
  std::shared_ptr<std::atomic<bool>> forced_choice_rejected;
  bool initial_forcing = false;
  bool send_session_header = false;
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::optional<std::string> catalog_name;
  std::optional<std::string> session_id;
  std::vector<std::string> subagent_chain;
  std::optional<std::string> root_conversation_id;
};

rt::Task<ClassifierResult> run_classifier_inner_with_session(CandidateRun run);

// False for a provider that cannot force a tool choice or is not configured (logged); else the
// model's own flag.
bool forced_tool_choice_available(const config::ModelConfig& candidate, const config::Config& config);
// Low with a configured selection; else the mini tier's default effort when the candidate
// takes it, or low.
core::ReasoningEffort classifier_reasoning_effort(const config::EffectiveConfig& config, bool selection_configured,
                                                  const config::ModelConfig& candidate);
bool is_http_400_class(const core::ProviderError& error);
std::optional<std::string> provider_catalog_name_for_model(const config::Config& config,
                                                           const config::ModelConfig& candidate);

}  // namespace ow::daemon::permissions::classifier
