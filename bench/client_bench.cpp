// The daemon API client: GET /health round trips on one pooled connection to a real daemon
// (started by `ostrawind new --no-attach`), beside one curl process fetching the same URL over
// one connection; and the event-stream reader's classification, alone over a recorded mix of
// messages and end to end from a local server.
#include "client/http_client.hpp"
#include "client/sse.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ow;
namespace fs = std::filesystem;

std::string daemon_binary() {
  if (const char* chosen = std::getenv("OW_BENCH_BINARY")) return chosen;
  return OW_BINARY;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::string_view kConfig =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";

// One detached daemon in a scratch tree, stopped (and the tree removed) at exit.
class Daemon {
 public:
  static Daemon& shared() {
    static Daemon daemon;
    return daemon;
  }
  bool ok() const { return pid_ > 0 && !token_.empty(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }

  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 3000 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  Daemon() {
    std::string tmpl = (fs::temp_directory_path() / "ow_client_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "project/.ostrawind"})
      fs::create_directories(root_ / d);
    std::ofstream(root_ / "project/.ostrawind/config.yaml") << kConfig;
    const std::string r = root_.string();
    const std::string line =
        shell("cd '" + r + "/project' && env HOME='" + r + "/home' XDG_CONFIG_HOME='" + r + "/xdg/config' XDG_DATA_HOME='" +
              r + "/xdg/data' XDG_CACHE_HOME='" + r + "/xdg/cache' '" + daemon_binary() +
              "' new --no-attach --sessions-dir '" + r + "/sessions' --log-dir '" + r + "/logs' --global-config-dir '" +
              r + "/global'");
    const auto id_at = line.find("session_id="), port_at = line.find(" port=");
    if (id_at == std::string::npos || port_at == std::string::npos) return;
    const std::string id = line.substr(id_at + 11, port_at - id_at - 11);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(port_at + 6)));
    const fs::path dir = root_ / "sessions-v1" / id;
    token_ = boost::json::value_to<std::string>(boost::json::parse(slurp(dir / "credential.json")).at("token"));
    pid_ = static_cast<pid_t>(boost::json::parse(slurp(dir / "record.json")).at("pid").to_number<std::int64_t>());
  }

  fs::path root_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

void BM_ClientHealthRoundTrip(benchmark::State& state) {
  Daemon& daemon = Daemon::shared();
  if (!daemon.ok()) return state.SkipWithError("the daemon did not start");
  auto client = client::HttpClient::with_bearer_token(daemon.base_url(), daemon.token()).value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  if (!runtime.block_on(client.health())) return state.SkipWithError("health failed");   // opens the connection
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto health = runtime.block_on(client.health());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!health) {
      std::fprintf(stderr, "%s\n", health.error().display().c_str());
      return state.SkipWithError("health failed");
    }
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_ClientHealthRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The same calls from one task on one runtime, so that the runtime made per call (as the
// command line makes one for each one-shot call) is left out.
rt::Task<std::vector<double>> health_loop(client::HttpClient client, benchmark::State* state) {
  std::vector<double> micros;
  for (auto _ : *state) {
    const auto start = std::chrono::steady_clock::now();
    auto health = co_await client.health();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!health) break;
  }
  co_return micros;
}

void BM_ClientHealthRoundTripOneTask(benchmark::State& state) {
  Daemon& daemon = Daemon::shared();
  if (!daemon.ok()) return state.SkipWithError("the daemon did not start");
  auto client = client::HttpClient::with_bearer_token(daemon.base_url(), daemon.token()).value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  if (!runtime.block_on(client.health())) return state.SkipWithError("health failed");
  const auto micros = runtime.block_on(health_loop(client, &state));
  if (micros.size() != static_cast<std::size_t>(state.iterations())) return state.SkipWithError("health failed");
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_ClientHealthRoundTripOneTask)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// One curl process, N transfers of the same URL over one connection; curl's own time_total
// per transfer (process start-up excluded).
void BM_CurlHealthRoundTrip(benchmark::State& state) {
  Daemon& daemon = Daemon::shared();
  if (!daemon.ok()) return state.SkipWithError("the daemon did not start");
  constexpr int kTransfers = 2000;
  std::string command = "curl -s --http1.1 -H 'Authorization: Bearer " + daemon.token() + "' -w '%{time_total}\\n'";
  for (int i = 0; i < kTransfers + 1; ++i) command += " -o /dev/null " + daemon.base_url() + "/health";
  std::vector<double> micros;
  for (auto _ : state) {
    std::istringstream lines(shell(command));
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
      if (first) {   // the transfer that opened the connection
        first = false;
        continue;
      }
      micros.push_back(std::stod(line) * 1e6);
    }
  }
  if (micros.size() != static_cast<std::size_t>(kTransfers)) return state.SkipWithError("curl did not report every transfer");
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_CurlHealthRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::string_view kStamp = R"("emitted_at":"2026-01-01T00:00:00.123456Z","session_id":"0h2m3k-quiet")";

std::string envelope(std::uint64_t seq, std::string_view event) {
  return "{\"seq\":" + std::to_string(seq) + "," + std::string(kStamp) + ",\"event\":" + std::string(event) + "}";
}

// What a streamed reply looks like on the wire: mostly text deltas, a heartbeat, a kind this
// client does not know.
std::vector<std::string> recorded_mix(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 10 == 8) {
      out.push_back(envelope(i, R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})"));
    } else if (i % 10 == 9) {
      out.push_back(envelope(i, R"({"type":"future_kind_v2","detail":{"a":[1,2,3],"b":"text"}})"));
    } else {
      out.push_back(envelope(i, R"({"type":"content_block_delta","prompt_id":"0190a5a4-0000-7000-8000-000000000001",)"
                                R"("block_index":1,"delta":{"type":"text","text":"a few words of the reply "}})"));
    }
  }
  return out;
}

void BM_ParseSseEvent(benchmark::State& state) {
  const auto mix = recorded_mix(1000);
  std::size_t i = 0;
  for (auto _ : state) {
    auto event = client::parse_sse_event(mix[i++ % mix.size()]);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseSseEvent);

rt::Task<std::size_t> drain(client::EventStream stream) {
  std::size_t items = 0;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    items += item->has_value() ? 1 : 0;
  }
  co_return items;
}

// One stream of 10,000 messages from a local server, in chunks of 100, read to its end.
void BM_EventStreamEndToEnd(benchmark::State& state) {
  constexpr std::size_t kMessages = 10'000;
  const auto mix = recorded_mix(kMessages);
  httpc::testing::Script script;
  script.steps.push_back({httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})});
  for (std::size_t at = 0; at < kMessages; at += 100) {
    std::string frames;
    for (std::size_t i = at; i < at + 100; ++i) frames += "data: " + mix[i] + "\n\n";
    script.steps.push_back({httpc::testing::chunk(frames)});
  }
  script.steps.push_back({httpc::testing::chunk("")});
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return script; });
  auto client = client::HttpClient::with_bearer_token(server.url(""), "tok").value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  std::size_t total = 0;
  for (auto _ : state) {
    auto stream = client::EventStream::connect(client.connection(), client::event_stream_url(client.base_url())).value();
    const std::size_t items = runtime.block_on(drain(std::move(stream)));
    if (items != kMessages) return state.SkipWithError("items were lost");
    total += items;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_EventStreamEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
