#include "daemon/permissions/classifier/autopsy_writer.hpp"

#include <utility>

#include "daemon/autopsy/provider_autopsy.hpp"

namespace ow::daemon::permissions::classifier {

rt::Task<std::expected<void, std::string>> FileClassifierAutopsyWriter::write(ClassifierAutopsy autopsy,
                                                                                AutopsyDestination destination) {
  auto session = core::SessionId::parse(destination.session_id);
  if (!session) co_return std::unexpected("autopsy I/O failed: invalid session id " + destination.session_id);
  autopsy::ProviderAutopsyInput input;
  input.request_size = std::move(autopsy.request_metadata);
  input.error = std::move(autopsy.error);
  input.session_id = *session;
  input.subagent_handle = std::move(autopsy.subagent_handle);
  input.model = {std::move(autopsy.model_name), std::move(autopsy.provider), std::move(autopsy.provider_name)};
  input.prompt_id = autopsy.prompt_id;
  input.origin = autopsy::AutopsyOrigin::permission_classifier;
  input.stage = autopsy.stage == AutopsyStage::stream_start ? autopsy::AutopsyStage::stream_start
                                                            : autopsy::AutopsyStage::stream_chunk;
  autopsy::ProviderAutopsyArtifact artifact = autopsy::build_artifact(std::move(input));
  auto written = co_await autopsy::write_autopsy_blocking(std::move(destination.sessions_dir), std::move(*session),
                                                          std::move(artifact));
  if (!written) co_return std::unexpected(written.error().display());
  co_return std::expected<void, std::string>{};
}

void enable_autopsies(ClassifierRunContext& context, const config::EffectiveConfig& config,
                      const std::filesystem::path& sessions_root, std::string session_id) {
  if (!config.config.daemon || !config.config.daemon->logging.provider_autopsy || sessions_root.empty()) return;
  context.autopsy = AutopsyDestination{sessions_root, std::move(session_id)};
  context.autopsy_writer = std::make_shared<FileClassifierAutopsyWriter>();
}

}  // namespace ow::daemon::permissions::classifier
