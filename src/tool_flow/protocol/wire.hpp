// Proto3 binary encoding by hand: varints, zigzag, fixed-width, length-delimited fields and
// packed repeats. The writer appends to one buffer; the reader walks a view and skips what it
// does not know, as a protobuf parser does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ow::tool_flow::protocol {

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

// A malformed input, in words the codec's error text carries.
struct WireError {
  std::string text;
  friend bool operator==(const WireError&, const WireError&) = default;
};

class ProtoWriter {
 public:
  // Fields at their default value are the caller's to omit (proto3 writes them only when they
  // have explicit presence).
  void varint_field(std::uint32_t field, std::uint64_t value);
  void sint64_field(std::uint32_t field, std::int64_t value);
  void double_field(std::uint32_t field, double value);
  void bytes_field(std::uint32_t field, std::string_view bytes);
  void packed_varints(std::uint32_t field, const auto& values) {
    const std::size_t at = open_message(field);
    for (const auto v : values) put_varint(static_cast<std::uint64_t>(v));
    close_message(at);
  }
  // A nested message: open, write its fields, close with the position `open` returned. The
  // length is patched in place, so nesting costs no buffer per level.
  std::size_t open_message(std::uint32_t field);
  void close_message(std::size_t at);
  void empty_message(std::uint32_t field) { close_message(open_message(field)); }

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void put_tag(std::uint32_t field, WireType type);
  void put_varint(std::uint64_t value);
  std::string out_;
};

struct FieldHeader {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}

  bool at_end() const { return pos_ >= data_.size(); }
  // The next field's tag; none at the end of the input.
  std::expected<std::optional<FieldHeader>, WireError> next();
  std::expected<std::uint64_t, WireError> varint();
  std::expected<double, WireError> fixed64_double();
  std::expected<std::string_view, WireError> length_delimited();
  // Skips the value of a field just read with `next`.
  std::expected<void, WireError> skip(const FieldHeader& header);

 private:
  std::expected<void, WireError> skip_group(std::uint32_t number, int depth);
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::int64_t zigzag_decode(std::uint64_t value);
std::uint64_t zigzag_encode(std::int64_t value);

}  // namespace ow::tool_flow::protocol
