// The field table of `update_check.json`: every key required.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "cli/update_check/update_check.hpp"

namespace ow::cli::update_check {

OW_RL_DEFINE(UpdateCheckState,
  record<UpdateCheckState>("UpdateCheckState",
    field<&UpdateCheckState::schema_version>("schema_version"),
    field<&UpdateCheckState::last_check>("last_check"),
    field<&UpdateCheckState::highest_seq>("highest_seq")))

}  // namespace ow::cli::update_check
