#include "telemetry/protobuf.hpp"

namespace ow::telemetry {
namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

void key_value(ProtoWriter& out, std::uint32_t field, std::string_view key, const AttributeValue& value) {
  ProtoWriter any;
  if (const auto* text = std::get_if<std::string>(&value))
    any.bytes(1, *text);
  else if (const auto* flag = std::get_if<bool>(&value))
    any.varint(2, *flag ? 1 : 0);
  else
    any.varint(3, static_cast<std::uint64_t>(std::get<std::int64_t>(value)));   // int64: two's complement
  ProtoWriter kv;
  kv.bytes(1, key);
  kv.message(2, any);
  out.message(field, kv);
}

std::string_view as_bytes(std::span<const std::uint8_t> id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

void encode_span(ProtoWriter& out, const SpanData& span) {
  ProtoWriter s;
  s.bytes(1, as_bytes(span.trace_id));
  s.bytes(2, as_bytes(span.span_id));
  if (span.parent_span_id) s.bytes(4, as_bytes(*span.parent_span_id));
  s.bytes(5, span.name);
  s.varint(6, static_cast<std::uint64_t>(span.kind));
  s.fixed64(7, span.start_unix_nanos);
  s.fixed64(8, span.end_unix_nanos);
  for (const auto& [key, value] : span.attributes) key_value(s, 9, key, value);
  ProtoWriter status;
  if (span.status != StatusCode::unset) status.varint(3, static_cast<std::uint64_t>(span.status));
  s.message(15, status);
  out.message(2, s);
}

}  // namespace

void ProtoWriter::raw_varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtoWriter::tag(std::uint32_t field, std::uint32_t wire_type) { raw_varint((std::uint64_t{field} << 3) | wire_type); }

void ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
  tag(field, kVarint);
  raw_varint(value);
}

void ProtoWriter::fixed64(std::uint32_t field, std::uint64_t value) {
  tag(field, kFixed64);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
}

void ProtoWriter::bytes(std::uint32_t field, std::string_view value) {
  tag(field, kLengthDelimited);
  raw_varint(value.size());
  out_.append(value);
}

std::string encode_export_request(const ResourceAttributes& resource, std::string_view scope_version,
                                  std::span<const SpanData> spans) {
  ProtoWriter res;
  for (const auto& [key, value] : resource) key_value(res, 1, key, value);
  ProtoWriter scope;
  scope.bytes(1, "ostrawind");
  scope.bytes(2, scope_version);
  ProtoWriter scope_spans;
  scope_spans.message(1, scope);
  for (const SpanData& span : spans) encode_span(scope_spans, span);
  ProtoWriter resource_spans;
  resource_spans.message(1, res);
  resource_spans.message(2, scope_spans);
  ProtoWriter request;
  request.message(1, resource_spans);
  return request.take();
}

}  // namespace ow::telemetry
