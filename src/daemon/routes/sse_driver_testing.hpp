// Test helper: drives tests/e2e/sse_client.py, a python3 stdlib client of the daemon's API
// with a small SSE reader, over its standard input and output. One JSON command per call, one
// JSON answer back (the commands are listed in the script). The schemas the client checks
// bodies against are written with `write_schema` into a directory the driver is started with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/event/event_envelope.hpp"
#include "core/event/sync_envelope.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "core/sync/sync_summary.hpp"
#include "core/wire/status_bodies.hpp"
#include "proc/child.hpp"

namespace ow::daemon::routes::testing {

// The python3 that has the distribution's modules (jsonschema): /usr/bin/python3 when present.
inline std::string system_python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline std::filesystem::path sse_client_script() {
  return std::filesystem::path(OW_SOURCE_DIR) / "tests" / "e2e" / "sse_client.py";
}

inline bool have_python_jsonschema() {
  const std::string command = system_python() + " -c 'import jsonschema' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Writes the write-contract JSON Schema of `type` as <dir>/<name>.json.
inline void write_schema(const std::filesystem::path& dir, const std::string& name, const rl::TypeOps& type) {
  std::ofstream(dir / (name + ".json")) << rl::schema_text(rl::json_schema_document(type, name, rl::Contract::write));
}

// The bodies of the event and sync routes, by the names the SSE client checks them under.
inline void write_event_and_sync_schemas(const std::filesystem::path& dir) {
  write_schema(dir, "event", rl::ops_of<core::EventEnvelope>());
  // The generated payload schema is a `oneOf` of the known kinds and any object, which no known
  // record satisfies under draft 2020-12 (it matches both); checked here as the `anyOf` meant.
  boost::json::value sync = rl::json_schema_document(rl::ops_of<core::SyncEnvelope>(), "sync", rl::Contract::write);
  boost::json::object& payload = sync.at("$defs").at("SyncRecordPayload").as_object();
  if (const boost::json::value* one_of = payload.if_contains("oneOf")) {
    boost::json::value alternatives = *one_of;
    payload.erase("oneOf");
    payload["anyOf"] = std::move(alternatives);
  }
  std::ofstream(dir / "sync.json") << rl::schema_text(sync);
  write_schema(dir, "snapshot", rl::ops_of<core::SessionSyncSnapshotV1>());
  write_schema(dir, "summary", rl::ops_of<core::SyncSummaryV1>());
  write_schema(dir, "error", rl::ops_of<core::ErrorBody>());
  write_schema(dir, "protocol_error", rl::ops_of<core::ClientProtocolErrorBody>());
}

class SseDriver {
 public:
  SseDriver(std::uint16_t port, const std::string& token, const std::filesystem::path& schemas) {
    proc::SpawnOptions options;
    options.program = system_python();
    // One word: a token that starts with "-" would read as an option.
    options.args = {sse_client_script().string(), "drive", "--port", std::to_string(port), "--token=" + token};
    if (!schemas.empty()) {
      options.args.push_back("--schemas");
      options.args.push_back(schemas.string());
    }
    options.stdin_mode = proc::Stdio::pipe;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::inherit;
    options.own_process_group = false;
    auto started = proc::spawn(options);
    if (!started) throw std::runtime_error("cannot start " + options.program);
    child_.emplace(std::move(*started));
    stdin_ = child_->take_stdin();
    stdout_ = child_->take_stdout();
    in_ = stdin_->native_handle();
    out_ = stdout_->native_handle();
    // Commands are written whole, waiting for room (the pipe end comes non-blocking).
    (void)::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
    const boost::json::value ready = read_answer(std::chrono::seconds(30));
    if (!ready.is_object() || !ready.as_object().contains("ready")) throw std::runtime_error("sse_client did not start");
  }
  SseDriver(const SseDriver&) = delete;
  SseDriver& operator=(const SseDriver&) = delete;
  ~SseDriver() {
    stdin_.reset();   // end of input: the client closes its streams and exits
    if (child_) {
      const auto running = [&] {
        auto status = child_->try_wait();
        return status && !status->has_value();
      };
      for (int i = 0; i < 100 && running(); ++i) ::usleep(20'000);
      if (running()) (void)child_->signal(SIGKILL);
      (void)child_->wait_blocking();
    }
  }

  // Sends one command and returns its answer; throws when none comes within `limit`.
  boost::json::object call(const boost::json::object& command,
                           std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::string line = boost::json::serialize(command);
    line.push_back('\n');
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("sse_client is gone");
      done += static_cast<std::size_t>(n);
    }
    boost::json::value answer = read_answer(limit);
    if (!answer.is_object()) throw std::runtime_error("sse_client answered " + boost::json::serialize(answer));
    return std::move(answer.as_object());
  }

  // Shorthands.
  boost::json::object open(const std::string& name, const std::string& path, const std::string& schema = "",
                           bool read = true) {
    boost::json::object command{{"op", "open"}, {"name", name}, {"path", path}, {"read", read}};
    if (!schema.empty()) command["schema"] = schema;
    return call(command);
  }
  boost::json::object frames(const std::string& name, std::size_t count, int timeout_seconds = 60) {
    return call({{"op", "frames"}, {"name", name}, {"count", count}, {"timeout", timeout_seconds}});
  }
  boost::json::object until_end(const std::string& name, int timeout_seconds = 60) {
    return call({{"op", "until_end"}, {"name", name}, {"timeout", timeout_seconds}});
  }
  void close(const std::string& name) { call({{"op", "close"}, {"name", name}}); }
  boost::json::object request(const std::string& path, const boost::json::object& schemas = {}, bool token = true,
                              const std::string& method = "GET") {
    return call({{"op", "request"}, {"method", method}, {"path", path}, {"token", token}, {"schemas", schemas}});
  }
  // POST with a body sent as it is.
  boost::json::object post(const std::string& path, const std::string& body, const boost::json::object& schemas = {},
                           const std::string& content_type = "application/json") {
    return call({{"op", "request"}, {"method", "POST"}, {"path", path}, {"token", true}, {"schemas", schemas},
                 {"body", body}, {"content_type", content_type}});
  }

 private:
  boost::json::value read_answer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return boost::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("sse_client did not answer in time");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) throw std::runtime_error("sse_client exited");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::optional<proc::Child> child_;
  std::optional<proc::PipeWriter> stdin_;
  std::optional<proc::PipeReader> stdout_;
  int in_ = -1;    // stdin_'s descriptor, blocking
  int out_ = -1;   // stdout_'s descriptor
  std::string pending_;
};

}  // namespace ow::daemon::routes::testing
