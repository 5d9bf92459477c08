// Field table of the update marker: every member required, unknown ones refused.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "updater/replace.hpp"

namespace ow::updater {

OW_RL_DEFINE(UpdateMarker,
  record<UpdateMarker>("UpdateMarker", deny_unknown_fields, no_positional,
    field<&UpdateMarker::version>("version"),
    field<&UpdateMarker::phase>("phase"),
    field<&UpdateMarker::target_id>("target_id"),
    field<&UpdateMarker::expected_version>("expected_version"),
    field<&UpdateMarker::extracted_sha256>("extracted_sha256"),
    field<&UpdateMarker::target_path>("target_path"),
    field<&UpdateMarker::temp_path>("temp_path"),
    field<&UpdateMarker::backup_path>("backup_path")))

}  // namespace ow::updater
