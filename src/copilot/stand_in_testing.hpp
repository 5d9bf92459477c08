// For tests: a runtime root whose one pin is the Copilot CLI stand-in (tests/peers/fake_copilot.py),
// installed and verified as a user would place a CLI by hand, with its scenario file and log.
#pragma once

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/json_writer.hpp"
#include "base/test_temp_dir.hpp"
#include "copilot/client.hpp"
#include "copilot/runtime.hpp"
#include "rt/time.hpp"

#include <boost/json.hpp>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace ow::copilot::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many lines of the stand-in's log record `event` ("start", "recv", "exit").
inline int count_events(const std::filesystem::path& log, std::string_view event) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("\"event\": \"" + std::string(event) + "\"") != std::string::npos;
  return n;
}

// The methods the stand-in received, in order; "start" marks each new process. With
// `with_params`, each entry is followed by " " and the compact params.
inline std::vector<std::string> received(const std::filesystem::path& log, bool with_params = false) {
  std::ifstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    boost::json::value event = boost::json::parse(line);
    const auto& object = event.as_object();
    if (object.at("event") == "start") out.emplace_back("start");
    if (object.at("event") != "recv") continue;
    const auto& message = object.at("message").as_object();
    const auto* method = message.if_contains("method");
    if (!method) continue;
    std::string entry(method->as_string());
    if (with_params)
      if (const auto* params = message.if_contains("params")) {
        std::string text;
        rl::JsonWriter writer(text);
        rl::serialize_dom(*params, writer);
        entry += " " + text;
      }
    out.push_back(std::move(entry));
  }
  return out;
}

// A state wait bounded far above any real delay; the loop ends as soon as the state is there.
inline rt::Task<bool> wait_until(std::function<bool()> ready) {
  for (int i = 0; i < 3000 && !ready(); ++i) {
    auto napping = rt::sleep(std::chrono::milliseconds(10));
    co_await std::move(napping);
  }
  co_return ready();
}

struct StandIn {
  base::TempDir root, work;
  std::filesystem::path log = work / "log.jsonl";
  std::shared_ptr<RuntimeManager> runtime;

  // `scenario_extra` continues the scenario object: `, "login": null`.
  explicit StandIn(std::string scenario_extra = "") {
    namespace fs = std::filesystem;
    fs::path dir = pins_dir(root.path()) / "pin";
    fs::create_directories(dir);
    fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_copilot.py", dir / "copilot");
    fs::permissions(dir / "copilot", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    auto digest = base::sha256(read_text(dir / "copilot"));
    std::ofstream(dir / ".verified.json") << R"({"files":{"copilot":")" << base::hex_encode(std::span<const std::uint8_t>(digest))
                                          << R"("}})";
    std::ofstream(work / "scenario.json") << R"({"log":")" << log.string() << "\"" << scenario_extra << "}";
    ::setenv("OW_FAKE_COPILOT_SCENARIO", (work / "scenario.json").c_str(), 1);
    runtime = std::make_shared<RuntimeManager>(root.path(), std::vector<Pin>{Pin{"pin", "linux-x64", "a.tar.gz", "", "copilot"}}, "",
                                               [](const fs::path& exe) { return process_probe(exe); });
  }
  ~StandIn() { ::unsetenv("OW_FAKE_COPILOT_SCENARIO"); }
  CopilotClientConfig config() const { return {.copilot_home = work / "home", .environment = {}, .boundary = nullptr}; }
};

}  // namespace ow::copilot::testing
