// Serves GET /health on 127.0.0.1 for bench/auth_layer_wrk.sh: one trivial route, bare ("bare")
// or behind the bearer layer ("layer"); or the daemon's whole router over a session state, its
// health handler, the bearer layer and one INFO event per request into a log pipeline that
// writes to /dev/null, as the daemon runs it ("table"). Prints the port, then serves until
// standard input closes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/log/log.hpp"
#include "daemon/routes/router.hpp"
#include "daemon/startup/auth.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;

rt::Task<httpd::Response> health() { co_return httpd::Response::text(200, "ok"); }
rt::Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

// A fresh session under a temporary directory, its credential the 32 bytes the script's token encodes.
std::shared_ptr<daemon::state::AppState> session_state(const std::filesystem::path& root) {
  daemon::state::AppStateArgs args;
  args.context = daemon::state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), root, "untitled",
                                               base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = root / "sessions";
  args.credential = std::make_shared<const std::string>(32, '\x42');
  args.selection.model = "m1";
  auto state = daemon::state::new_with_context_and_routes(std::move(args)).state;
  core::SessionRecord record;
  record.session_id = state->session_id();
  record.project_path = root;
  state->lifecycle.registry_record.set(record);
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  if (mode != "bare" && mode != "layer" && mode != "table") return 2;
  char root_template[] = "/tmp/ow-bench-server-XXXXXX";
  if (mode == "table" && ::mkdtemp(root_template) == nullptr) return 1;
  std::optional<base::log::LogGuard> logging;
  if (mode == "table") {
    auto installed = base::log::install(std::make_unique<base::log::FdSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
                                        base::log::Filter(base::log::Level::info));
    if (!installed) return 1;
    logging.emplace(std::move(*installed));
  }

  rt::Runtime runtime({.worker_threads = 3, .thread_name = "bench-server"});
  auto listener = httpd::Listener::bind_loopback_ephemeral().value();
  std::printf("%u\n", listener.port());
  std::fflush(stdout);
  httpd::Router router;
  httpd::Layer layer;
  std::shared_ptr<daemon::state::AppState> state;
  if (mode == "table") {
    state = session_state(root_template);
    auto built = daemon::routes::build_router(state);
    router = std::move(built.router);
    layer = std::move(built.layer);
  } else {
    router.route("GET", "/health", [](httpd::Request&) { return health(); });
    if (mode == "layer") layer = daemon::auth::bearer_layer(std::make_shared<const std::vector<std::uint8_t>>(32, 0x42));
  }
  httpd::Server server(std::move(listener), std::move(router), std::move(layer));
  rt::Notify stop;
  auto serving = runtime.spawn(server.serve(wait_notified(&stop)), "serve");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stop.notify_one();
  serving.state()->wait_blocking();
  if (mode == "table") std::filesystem::remove_all(root_template);
  return 0;
}
