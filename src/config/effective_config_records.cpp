#include "base/record/define.hpp"
#include "config/effective_config.hpp"

namespace ow::config {

OW_RL_DEFINE(Config,
  record<Config>("Config",
    field<&Config::default_model>("default_model"),
    field<&Config::default_small_model>("default_small_model"),
    field<&Config::default_nano_model>("default_nano_model"),
    field<&Config::default_reasoning_effort>("default_reasoning_effort"),
    field<&Config::default_small_reasoning_effort>("default_small_reasoning_effort"),
    field<&Config::default_nano_reasoning_effort>("default_nano_reasoning_effort"),
    field<&Config::models>("models"),
    field<&Config::providers>("providers"),
    field<&Config::default_permission_matcher>("default_permission_matcher"),
    field<&Config::autonomous_permission_matcher>("autonomous_permission_matcher"),
    field<&Config::plugins>("plugins", skip_if_empty),
    field<&Config::daemon>("daemon"),
    field<&Config::facets>("facets", skip_if_empty),
    field<&Config::subagents>("subagents", skip_if_empty),
    field<&Config::data>("data")))

}  // namespace ow::config
