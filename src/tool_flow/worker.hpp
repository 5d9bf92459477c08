// The tool-flow worker's entry: the executable started with OSTRAWIND_TOOL_FLOW_WORKER present.
#pragma once

namespace ow::tool_flow {

// Serves one flow over framed standard input and output; the process exit status (0 or 1).
int run_worker_main();

}  // namespace ow::tool_flow
