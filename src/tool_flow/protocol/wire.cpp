#include "base/try.hpp"
#include "tool_flow/protocol/wire.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ow::tool_flow::protocol {

namespace {

// A nested message's length is written first as one byte and widened once its size is known;
// most nested messages (values, pairs) are shorter than 128 bytes.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Groups are a deprecated proto2 form nothing here writes; a parser still has to step over
// them, and nesting them is the one way a skipped field recurses.
constexpr int kMaxGroupDepth = 100;

}  // namespace

std::int64_t zigzag_decode(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}
std::uint64_t zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

void ProtoWriter::put_varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtoWriter::put_tag(std::uint32_t field, WireType type) {
  put_varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void ProtoWriter::varint_field(std::uint32_t field, std::uint64_t value) {
  put_tag(field, WireType::varint);
  put_varint(value);
}

void ProtoWriter::sint64_field(std::uint32_t field, std::int64_t value) { varint_field(field, zigzag_encode(value)); }

void ProtoWriter::double_field(std::uint32_t field, double value) {
  put_tag(field, WireType::fixed64);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void ProtoWriter::bytes_field(std::uint32_t field, std::string_view bytes) {
  put_tag(field, WireType::length_delimited);
  put_varint(bytes.size());
  out_.append(bytes);
}

std::size_t ProtoWriter::open_message(std::uint32_t field) {
  put_tag(field, WireType::length_delimited);
  out_.push_back('\0');
  return out_.size();
}

void ProtoWriter::close_message(std::size_t at) {
  const std::size_t length = out_.size() - at;
  const std::size_t width = varint_size(length);
  if (width > 1) out_.insert(at, width - 1, '\0');
  std::size_t pos = at - 1;
  std::uint64_t value = length;
  while (value >= 0x80) {
    out_[pos++] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out_[pos] = static_cast<char>(value);
}

std::expected<std::uint64_t, WireError> ProtoReader::varint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return std::unexpected(WireError{"truncated varint"});
    const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
    if (shift == 63 && byte > 1) return std::unexpected(WireError{"varint exceeds 64 bits"});
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(WireError{"varint exceeds 64 bits"});
}

std::expected<std::optional<FieldHeader>, WireError> ProtoReader::next() {
  if (at_end()) return std::nullopt;
  auto tag = OW_TRY(varint());
  const std::uint64_t number = tag >> 3;
  const auto type = static_cast<std::uint8_t>(tag & 7);
  if (number == 0 || number > 0x1fffffff) return std::unexpected(WireError{fmt::format("invalid field number {}", number)});
  if (type > 5) return std::unexpected(WireError{fmt::format("invalid wire type {}", type)});
  return FieldHeader{static_cast<std::uint32_t>(number), static_cast<WireType>(type)};
}

std::expected<double, WireError> ProtoReader::fixed64_double() {
  if (data_.size() - pos_ < 8) return std::unexpected(WireError{"truncated fixed64 field"});
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 8;
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::expected<std::string_view, WireError> ProtoReader::length_delimited() {
  auto length = OW_TRY(varint());
  if (length > data_.size() - pos_) return std::unexpected(WireError{"length-delimited field runs past its message"});
  const std::string_view out = data_.substr(pos_, length);
  pos_ += length;
  return out;
}

std::expected<void, WireError> ProtoReader::skip(const FieldHeader& header) {
  switch (header.type) {
    case WireType::varint:
      OW_TRY(varint());
      return {};
    case WireType::fixed64:
      if (data_.size() - pos_ < 8) return std::unexpected(WireError{"truncated fixed64 field"});
      pos_ += 8;
      return {};
    case WireType::fixed32:
      if (data_.size() - pos_ < 4) return std::unexpected(WireError{"truncated fixed32 field"});
      pos_ += 4;
      return {};
    case WireType::length_delimited:
      OW_TRY(length_delimited());
      return {};
    case WireType::start_group:
      return skip_group(header.number, 1);
    case WireType::end_group:
      return std::unexpected(WireError{"unexpected end of group"});
  }
  return std::unexpected(WireError{"invalid wire type"});
}

std::expected<void, WireError> ProtoReader::skip_group(std::uint32_t number, int depth) {
  if (depth > kMaxGroupDepth) return std::unexpected(WireError{"groups nested too deeply"});
  while (true) {
    auto header = OW_TRY(next());
    if (!header) return std::unexpected(WireError{"unterminated group"});
    if (header->type == WireType::end_group) {
      if (header->number != number) return std::unexpected(WireError{"mismatched end of group"});
      return {};
    }
    if (header->type == WireType::start_group) {
      if (auto r = skip_group(header->number, depth + 1); !r) return r;
      continue;
    }
    if (auto r = skip(*header); !r) return r;
  }
}

}  // namespace ow::tool_flow::protocol
