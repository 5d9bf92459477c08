// tests/peers/search_services.py for one test: the six search services' stand-ins on one port,
// their request log and the switch file, and OW_E2E_WEB_SEARCH_<NAME>_URL pointing the test
// build's endpoints at them (inherited by the daemons the test starts).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "e2e_helpers.hpp"

namespace ow::e2e {

class SearchServices {
 public:
  static constexpr const char* kNames[] = {"brave", "tavily", "exa", "kagi", "parallel", "you"};

  explicit SearchServices(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/peers/search_services.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), (dir_ / "port").c_str(), (dir_ / "log").c_str(),
              (dir_ / "control").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(dir_ / "port")) port_ = slurp(dir_ / "port");
    for (const char* name : kNames) ::setenv(env_name(name).c_str(), url(name).c_str(), 1);
  }
  ~SearchServices() {
    for (const char* name : kNames) ::unsetenv(env_name(name).c_str());
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  static std::string env_name(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "OW_E2E_WEB_SEARCH_" + name + "_URL";
  }
  std::string url(std::string_view service) const { return "http://127.0.0.1:" + port_ + "/" + std::string(service); }
  const std::string& port() const { return port_; }
  // {"<service>": {"status": ..., "delay": ..., "body": ..., "answer": ...}}
  void control(std::string_view json) const { spit(dir_ / "control", std::string(json)); }
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream lines(fs::exists(dir_ / "log") ? slurp(dir_ / "log") : std::string());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  std::vector<std::string> services_asked() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("service").as_string());
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// The text of the tool result `call_id` in a session's log.jsonl, empty when there is none.
inline std::string tool_result_text(const std::string& log, std::string_view call_id) {
  std::istringstream lines(log);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("tool_result") == std::string::npos) continue;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* message = v.as_object().if_contains("message");
    if (!message || !message->is_object()) continue;
    const auto* type = message->as_object().if_contains("type");
    if (!type || !type->is_string() || type->as_string() != "tool_result") continue;
    for (const auto& r : message->as_object().at("results").as_array()) {
      const auto& result = r.as_object();
      if (result.at("tool_use_id").as_string() != call_id) continue;
      const auto* text = result.at("content").as_object().if_contains("text");
      if (text && text->is_string()) found = std::string(text->as_string());
    }
  }
  return found;
}

// One scripted step per prompt word: the word calls web_search with `input` under the call id
// of the same name, and once the result is in, the model answers "done-<word>".
inline std::string search_step(std::string_view word, std::string_view input = "{query: \"  first query  \"}") {
  const std::string w(word);
  return "        - {matcher: {substring: \"" + w + "\"}, count: 1, response: {tool_use: {calls: [{id: " + w +
         ", name: web_search, input: " + std::string(input) + "}]}}}\n"
         "        - {matcher: {history_contains: \"" + w + "\"}, count: 1, response: {text: \"done-" + w + "\"}}\n";
}

// The search block enabling `services` with the keys "key-<name>", and the daemon settings.
inline std::string search_block(const std::vector<std::string>& services) {
  std::string out = "integrations:\n  search:\n    providers:\n";
  for (const auto& s : services) out += "      " + s + ": {enabled: true, key: key-" + s + "}\n";
  return out;
}

constexpr std::string_view kAllowWebSearch = "version: 2\nallow: [{tool: web_search}]\n";

}  // namespace ow::e2e
