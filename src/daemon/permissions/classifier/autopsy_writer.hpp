// The classifier's failure autopsies as files: each becomes a provider autopsy of origin
// "permission_classifier" in the session's `autopsies` directory.
#pragma once

#include <memory>

#include "config/effective_config.hpp"
#include "daemon/permissions/classifier/run.hpp"

namespace ow::daemon::permissions::classifier {

class FileClassifierAutopsyWriter final : public ClassifierAutopsyWriter {
 public:
  rt::Task<std::expected<void, std::string>> write(ClassifierAutopsy autopsy, AutopsyDestination destination) override;
};

// Sets the destination and the file writer when `daemon.logging.provider_autopsy` is on and
// the session has a directory; leaves the context alone otherwise.
void enable_autopsies(ClassifierRunContext& context, const config::EffectiveConfig& config,
                      const std::filesystem::path& sessions_root, std::string session_id);

}  // namespace ow::daemon::permissions::classifier
