// Route matching through the daemon's router: a request dispatched in process (no socket) to the
// deepest and the last rows of its table, to a 405 and a 404 that scan every route, and, for
// comparison, to the only route of a one-route router. The 501 placeholders and the plugin
// bridge answer at once, so what remains is matching, captures and the answer's small body.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/test_temp_dir.hpp"
#include "daemon/routes/router.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;

rt::Task<httpd::Response> ok() { co_return httpd::Response::text(200, "ok"); }

struct Fixture {
  base::TempDir dir;
  httpd::Router daemon_router;
  httpd::Router single_route;

  Fixture() {
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), dir.path(), "untitled",
                                                 base::Timestamp{1'700'000'000, 0}};
    args.sessions_root = dir.path() / "sessions";
    args.credential = std::make_shared<const std::string>(32, '\x42');
    args.selection.model = "m1";
    daemon_router = daemon::routes::build_router(daemon::state::new_with_context_and_routes(std::move(args)).state).router;
    single_route.route("GET", "/health", [](httpd::Request&) { return ok(); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

rt::Task<void> dispatch_loop(benchmark::State* state, const httpd::Router* router, httpd::Request* request, int status) {
  while (state->KeepRunning()) {
    request->params.clear();
    httpd::Response response = co_await router->dispatch(*request);
    if (response.status != status) state->SkipWithError("unexpected status");
    benchmark::DoNotOptimize(response);
  }
}

void run(benchmark::State& state, const httpd::Router& router, const char* method, const char* target, int status) {
  httpd::Request request;
  request.method = method;
  request.target = target;
  request.path = target;
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread});
  runtime.block_on(dispatch_loop(&state, &router, &request, status));
}

void BM_RouteMatch_McpOauthCallback(benchmark::State& s) {
  run(s, fixture().daemon_router, "POST", "/mcp/srv/oauth/callback", 501);
}
void BM_RouteMatch_JobOutput(benchmark::State& s) { run(s, fixture().daemon_router, "GET", "/job/job_1/output", 501); }
void BM_RouteMatch_PluginHttpRest(benchmark::State& s) {
  run(s, fixture().daemon_router, "PATCH", "/plugins/p/http/a/b/c", 404);
}
void BM_RouteMatch_MethodNotAllowed(benchmark::State& s) { run(s, fixture().daemon_router, "DELETE", "/goal", 405); }
void BM_RouteMatch_NotFound(benchmark::State& s) { run(s, fixture().daemon_router, "GET", "/no/such/route", 404); }
void BM_RouteMatch_SingleRouteHealth(benchmark::State& s) { run(s, fixture().single_route, "GET", "/health", 200); }

BENCHMARK(BM_RouteMatch_McpOauthCallback);
BENCHMARK(BM_RouteMatch_JobOutput);
BENCHMARK(BM_RouteMatch_PluginHttpRest);
BENCHMARK(BM_RouteMatch_MethodNotAllowed);
BENCHMARK(BM_RouteMatch_NotFound);
BENCHMARK(BM_RouteMatch_SingleRouteHealth);

}  // namespace
