#include "lsp/trace.hpp"

#include <boost/json.hpp>

#include <bit>
#include <cstdio>

#include "base/sip_hasher.hpp"

namespace ow::lsp {

void ProtocolTraceHandle::write(std::string_view dir, std::string_view kind, std::string_view method,
                                const boost::json::value* id, std::string_view outcome,
                                const boost::json::value* params, const boost::json::value* result,
                                const boost::json::value* error) const {
  if (!sink_) return;
  boost::json::object record;
  record["seq"] = seq_->fetch_add(1);
  record["dir"] = dir;
  record["kind"] = kind;
  record["method"] = method;
  if (id) record["id"] = *id;
  if (!outcome.empty()) record["outcome"] = outcome;
  if (verbose()) {
    if (params) record["params"] = *params;
    if (result) record["result"] = *result;
    if (error) record["error"] = *error;
  }
  std::string line;
  line.reserve(128);
  try {
    line = boost::json::serialize(record);
  } catch (...) {
    return;
  }
  sink_->record(std::move(line));
}

void ProtocolTraceHandle::inbound_request(std::string_view method, const boost::json::value& id,
                                          const boost::json::value* params) const {
  write("in", "request", method, &id, {}, params, nullptr, nullptr);
}

void ProtocolTraceHandle::outgoing_request(std::string_view method, std::int32_t id,
                                           const boost::json::value* params) const {
  const boost::json::value v(id);
  write("out", "request", method, &v, {}, params, nullptr, nullptr);
}

void ProtocolTraceHandle::inbound_notification(std::string_view method, const boost::json::value* params) const {
  write("in", "notification", method, nullptr, {}, params, nullptr, nullptr);
}

void ProtocolTraceHandle::outgoing_notification(std::string_view method, const boost::json::value* params) const {
  write("out", "notification", method, nullptr, {}, params, nullptr, nullptr);
}

void ProtocolTraceHandle::response(std::string_view method, std::int64_t id, std::string_view outcome,
                                   const boost::json::value* result, const boost::json::value* error) const {
  const boost::json::value v(id);
  write("in", "response", method, &v, outcome, nullptr, result, error);
}

void ProtocolTraceHandle::flush() const {
  if (sink_) sink_->flush();
}

namespace {

std::string sanitised(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // One "_" per character: skip the continuation bytes.
      while (i + len < id.size() && (static_cast<unsigned char>(id[i + len]) & 0xC0) == 0x80) ++len;
      out += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    i += len;
  }
  return out;
}

std::uint32_t root_digest(const std::filesystem::path& root) {
  const std::string& bytes = root.native();
  base::SipHasher13 hasher;
  std::uint64_t counter = 0;
  std::size_t start = 0;
  bool after_slash = false;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '/') continue;
    const std::string_view piece(bytes.data() + start, i - start);
    if (!piece.empty() && !(after_slash && piece == ".")) {
      hasher.write(piece);
      counter = std::rotr(counter + piece.size(), 2);
    }
    after_slash = true;
    start = i + 1;
  }
  hasher.write_u64(counter);
  return static_cast<std::uint32_t>(hasher.finish());
}

std::string stem(std::string_view server_id, const std::filesystem::path& root) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", root_digest(root));
  return "__lsp_" + sanitised(server_id) + "_" + hex;
}

}  // namespace

std::string stderr_log_file_name(std::string_view server_id, const std::filesystem::path& root) {
  return stem(server_id, root) + ".log";
}

std::string protocol_trace_file_name(std::string_view server_id, const std::filesystem::path& root) {
  return stem(server_id, root) + ".protocol.jsonl";
}

}  // namespace ow::lsp
