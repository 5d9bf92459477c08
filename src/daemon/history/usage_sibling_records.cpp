// Field table of the usage side file.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/history/usage_sibling.hpp"

namespace ow::daemon::history {

OW_RL_DEFINE(UsageSibling,
  record<UsageSibling>("UsageSibling",
    field<&UsageSibling::message_count>("message_count"),
    field<&UsageSibling::usage>("usage"),
    field<&UsageSibling::turn_history>("turn_history", skip_if_empty)))

}  // namespace ow::daemon::history
