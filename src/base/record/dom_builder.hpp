// Serializer sink that builds a Boost.JSON value, so in-memory values come from the same
// event stream as the JSON text: objects keep the written member order, non-negative
// integers are stored as uint64, and f32 values keep their shortest decimal form.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/serializer.hpp"

namespace ow::rl {

class DomBuilder final : public Serializer {
 public:
  // The finished value; valid once the events formed one complete value.
  boost::json::value take();

  void unit() override;
  void none() override;
  void some() override {}
  void boolean(bool v) override;
  void i32(std::int32_t v) override { i64(v); }
  void i64(std::int64_t v) override;
  void u8(std::uint8_t v) override { u64(v); }
  void u16(std::uint16_t v) override { u64(v); }
  void u32(std::uint32_t v) override { u64(v); }
  void u64(std::uint64_t v) override;
  void f32(float v) override;
  void f64(double v) override;
  void str(std::string_view utf8) override;
  void unit_variant(std::string_view type, std::uint32_t index, std::string_view name) override;
  void newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) override;
  void begin_seq(std::optional<std::size_t> len) override;
  void end_seq() override;
  void begin_map(std::optional<std::size_t> len) override;
  void end_map() override;
  void begin_struct(std::string_view name, std::size_t fields) override;
  void begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                            std::size_t fields) override;
  void field(std::string_view name) override;
  void end_struct() override;
  void raw_json(std::string_view text) override;

 private:
  enum class Kind { array, object, wrapper };   // wrapper: {"variant": <next value>}
  struct Frame {
    Kind kind;
    boost::json::value value;
    std::string key;
    bool has_key = false;
  };
  void put(boost::json::value v);
  void close(Kind expected);

  std::vector<Frame> stack_;
  boost::json::value result_;
};

}  // namespace ow::rl
