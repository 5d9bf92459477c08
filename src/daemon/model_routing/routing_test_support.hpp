// A small configuration for the routing tests: providers p0..pN-1 with one model each
// (m0 on p0, ...), and model groups over them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/effective_config.hpp"
#include "daemon/model_routing/routing_catalog.hpp"

namespace ow::daemon::model_routing::testing {

// Defined out of line (routing_test_support.cpp): inline, the configuration records they build
// cost every test that includes this about 100 MiB to compile.
config::Config models_config(int count, config::ApiType type = config::ApiType::Anthropic);
core::ModelGroupName group_name(const std::string& name);
core::SelectionTargetV1 group_target(const std::string& name);
ModelRoutingCatalog catalog_of(std::vector<std::pair<std::string, std::vector<std::string>>> groups,
                               std::uint64_t generation = 1);

}  // namespace ow::daemon::model_routing::testing
