// A protobuf wire writer just large enough for the OTLP trace messages, and the encoding of an
// ExportTraceServiceRequest from finished spans.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/span.hpp"

namespace ow::telemetry {

class ProtoWriter {
 public:
  void varint(std::uint32_t field, std::uint64_t value);
  // Zero values are still written: the caller decides what to leave out.
  void fixed64(std::uint32_t field, std::uint64_t value);
  void bytes(std::uint32_t field, std::string_view value);
  void message(std::uint32_t field, const ProtoWriter& nested) { bytes(field, nested.out_); }
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void tag(std::uint32_t field, std::uint32_t wire_type);
  void raw_varint(std::uint64_t value);
  std::string out_;
};

using ResourceAttributes = std::vector<std::pair<std::string, AttributeValue>>;

// ExportTraceServiceRequest: one resource, one scope "ostrawind" (with `scope_version`), the spans.
std::string encode_export_request(const ResourceAttributes& resource, std::string_view scope_version,
                                  std::span<const SpanData> spans);

}  // namespace ow::telemetry
