// The private protocol trace of one language-server client (one JSON record per request,
// notification and response on its connection), and the names of the per-server files in the
// session directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/daemon.hpp"

namespace ow::lsp {

class ProtocolTraceSink {
 public:
  virtual ~ProtocolTraceSink() = default;
  // One compact JSON record without a line terminator.
  virtual void record(std::string line) = 0;
  virtual void flush() = 0;
};

// Cheap to copy; copies share the sequence counter and the sink.
class ProtocolTraceHandle {
 public:
  ProtocolTraceHandle(config::LspProtocolTraceMode mode, std::shared_ptr<ProtocolTraceSink> sink)
      : seq_(std::make_shared<std::atomic<std::uint64_t>>(0)), sink_(std::move(sink)), mode_(mode) {}

  config::LspProtocolTraceMode mode() const { return mode_; }
  bool verbose() const { return mode_ == config::LspProtocolTraceMode::verbose; }

  void inbound_request(std::string_view method, const boost::json::value& id, const boost::json::value* params) const;
  void outgoing_request(std::string_view method, std::int32_t id, const boost::json::value* params) const;
  void inbound_notification(std::string_view method, const boost::json::value* params) const;
  void outgoing_notification(std::string_view method, const boost::json::value* params) const;
  void response(std::string_view method, std::int64_t id, std::string_view outcome, const boost::json::value* result,
                const boost::json::value* error) const;
  void flush() const;

 private:
  void write(std::string_view dir, std::string_view kind, std::string_view method, const boost::json::value* id,
             std::string_view outcome, const boost::json::value* params, const boost::json::value* result,
             const boost::json::value* error) const;

  std::shared_ptr<std::atomic<std::uint64_t>> seq_;
  std::shared_ptr<ProtocolTraceSink> sink_;
  config::LspProtocolTraceMode mode_;
};

// "__lsp_<sanitised id>_<8 hex digits of the root>.log"; roots that name the same directory
// the same way ("/w/proj", "/w//proj/", "/w/./proj") share the digits.
std::string stderr_log_file_name(std::string_view server_id, const std::filesystem::path& root);
// The same stem with ".protocol.jsonl".
std::string protocol_trace_file_name(std::string_view server_id, const std::filesystem::path& root);

}  // namespace ow::lsp
