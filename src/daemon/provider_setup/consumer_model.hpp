// The model a secondary consumer calls (the permission classifier, title inference, web-fetch
// extraction): its selection resolved against the session's routing catalog and configuration,
// with the session's provider instance that serves it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::provider_setup {

struct ConsumerModel {
  model_routing::ConsumerSelection selection;   // with its own fresh route for a group selector
  std::shared_ptr<providers::Provider> provider;
};

// A selector as written in configuration ("model", "model(effort)", "@mg:group", ...).
std::expected<ConsumerModel, std::string> consumer_model(const state::AppState& app, std::string_view selector);
// A tier ("full", "mini", "nano") through its built-in group, or the tier's default model.
std::expected<ConsumerModel, std::string> consumer_tier_model(const state::AppState& app, std::string_view tier);

}  // namespace ow::daemon::provider_setup
