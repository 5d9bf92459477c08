// The decision service: encoding a 16-question request and decoding its answer (the systemone
// codec alone), and one whole call to tests/peers/decision_backend.py on 127.0.0.1, reported as
// p50 and p99 of the round trip.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "daemon/decision/runtime.hpp"
#include "daemon/decision/system_one.hpp"
#include "rt/rt.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ow::daemon::decision;
using ow::core::DecisionQuestionKindV1;

// Sixteen questions: predicates, four-option choices and five-level scores in turn.
ow::core::DecisionRequestV1 sixteen_questions() {
  std::vector<ow::core::DecisionQuestionV1> qs;
  for (int i = 0; i < 16; ++i) {
    auto name = *ow::core::DecisionName::make("q" + std::to_string(i));
    if (i % 3 == 0) {
      qs.push_back({name, {DecisionQuestionKindV1::Predicate{"the text asks for a refund"}}});
    } else if (i % 3 == 1) {
      DecisionQuestionKindV1::Choice c{"Which department should answer?", {}};
      for (const char* o : {"billing", "support", "sales", "legal"}) c.options.push_back({o, std::string("the ") + o + " team"});
      qs.push_back({name, {std::move(c)}});
    } else {
      DecisionQuestionKindV1::Score s{"How urgent is it?", {}};
      for (int l = 0; l < 5; ++l) s.levels.push_back({"l" + std::to_string(l), "urgency level " + std::to_string(l), double(l)});
      qs.push_back({name, {std::move(s)}});
    }
  }
  return *ow::core::DecisionRequestV1::make(
      ow::core::DecisionInputV1{std::string(2000, 'x') + " please refund my last invoice"}, std::move(qs));
}

// The answer decision_backend.py builds for the request, made here the same way.
json::value answer_for(const json::value& body) {
  json::object answers;
  for (const auto& [name, q] : body.at("questions").as_object()) {
    const auto type = q.at("type").as_string();
    if (type == "noul") {
      answers[name] = {{"type", "noul"}, {"noul", 0.75}};
    } else if (type == "choice") {
      json::object probs;
      bool first = true;
      for (const auto& [o, d] : q.at("criteria").as_object()) {
        probs[o] = first ? 1.0 : 0.0;
        first = false;
      }
      answers[name] = {{"type", "choice"}, {"choice", "billing"}, {"probabilities", probs}, {"confidence", 0.9}};
    } else {
      json::object legend, probs;
      const auto& levels = q.at("criteria").as_array();
      for (std::size_t i = 0; i < levels.size(); ++i) {
        legend[std::to_string(i)] = levels[i];
        probs[std::to_string(i)] = i + 1 == levels.size() ? 1.0 : 0.0;
      }
      answers[name] = {{"type", "score"}, {"score", 4}, {"legend", legend}, {"probabilities", probs}};
    }
  }
  return json::object{{"model", "m-2026"}, {"answers", answers}};
}

void BM_EncodeSixteenQuestions(benchmark::State& state) {
  const auto request = sixteen_questions();
  for (auto _ : state) {
    auto body = system_one::encode_request(request, "m");
    benchmark::DoNotOptimize(json::serialize(*body));
  }
}
BENCHMARK(BM_EncodeSixteenQuestions)->Unit(benchmark::kMicrosecond);

void BM_DecodeSixteenAnswers(benchmark::State& state) {
  const auto request = sixteen_questions();
  const std::string text = json::serialize(answer_for(*system_one::encode_request(request, "m")));
  const ow::core::DecisionDistributionTolerancePolicyV1 policy{ow::core::DecisionDistributionTolerancePolicyV1::FixedDecimal{4}};
  for (auto _ : state) {
    auto decoded = system_one::decode_response(request, "systemone", "local", "m", policy, json::parse(text));
    if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeSixteenAnswers)->Unit(benchmark::kMicrosecond);

// One evaluate per iteration against the local stand-in; p50 and p99 as counters (µs).
void BM_CallRoundTripLocalBackend(benchmark::State& state) {
  char tmpl[] = "/tmp/ow-decision-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  std::vector<std::string> args = {"python3", std::string(OW_SOURCE_DIR) + "/tests/peers/decision_backend.py",
                                   (root / "port").string(), "/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ);
  for (int i = 0; i < 500 && !fs::exists(root / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(root / "port");
  std::string port;
  in >> port;

  ow::config::DecisionBackendConfig backend;
  backend.type = "systemone";
  backend.base_url = "http://127.0.0.1:" + port;
  backend.model = "m";
  auto effective = std::make_shared<ow::config::EffectiveConfig>();
  effective->config.integrations = ow::config::IntegrationsConfig{};
  effective->config.integrations->decisions = ow::config::DecisionIntegrationConfig{"local", {{"local", backend}}, {}};
  const DecisionRuntime runtime = DecisionRuntime::from_config_snapshot(effective, nullptr);
  const auto request = sixteen_questions();
  ow::rt::Runtime rt({.worker_threads = 2, .thread_name = "ow-bench"});
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answered = rt.block_on(runtime.evaluate(request, std::chrono::seconds(10), std::string("bench")));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answered) state.SkipWithError(answered.error().message.c_str());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_CallRoundTripLocalBackend)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
