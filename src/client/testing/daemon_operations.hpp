// Each daemon transport operation as one call whose outcome is a line, for the transport's tests.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "client/daemon_transport.hpp"
#include "rt/task.hpp"

namespace ow::client::testing {

core::TuiAttachmentLeaseId lease();
core::InterrogativeId interrogative();
core::CompactionId compaction();

using Op = std::function<rt::Task<std::string>(ProductionDaemonTransport)>;

// By name: "ok" (or a summary of the answer), or the error's display text.
const std::map<std::string, Op>& operations();

}  // namespace ow::client::testing
