// YAML text sink of the Serializer: block mappings and sequences indented by two spaces, "{}"
// and "[]" for empty containers, and scalars double-quoted whenever a plain one could read
// back as something else (a number, a boolean, null) or would need YAML's quoting rules.
// Whatever it writes reads back, under the YAML 1.2 core schema, to the value written.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "base/record/api.hpp"
#include "base/record/dom_builder.hpp"

namespace ow::rl {

class YamlWriter final : public Serializer {
 public:
  // The document: one complete value, ending in a line break. Throws WriteError on events that
  // do not form a value or on strings that are not UTF-8.
  std::string finish();

  void unit() override { dom_.unit(); }
  void none() override { dom_.none(); }
  void some() override {}
  void boolean(bool v) override { dom_.boolean(v); }
  void i32(std::int32_t v) override { dom_.i32(v); }
  void i64(std::int64_t v) override { dom_.i64(v); }
  void u8(std::uint8_t v) override { dom_.u8(v); }
  void u16(std::uint16_t v) override { dom_.u16(v); }
  void u32(std::uint32_t v) override { dom_.u32(v); }
  void u64(std::uint64_t v) override { dom_.u64(v); }
  void f32(float v) override { dom_.f32(v); }
  void f64(double v) override { dom_.f64(v); }
  void str(std::string_view utf8) override { dom_.str(utf8); }
  void unit_variant(std::string_view type, std::uint32_t index, std::string_view name) override {
    dom_.unit_variant(type, index, name);
  }
  void newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) override {
    dom_.newtype_variant(type, index, name);
  }
  void begin_seq(std::optional<std::size_t> len) override { dom_.begin_seq(len); }
  void end_seq() override { dom_.end_seq(); }
  void begin_map(std::optional<std::size_t> len) override { dom_.begin_map(len); }
  void end_map() override { dom_.end_map(); }
  void begin_struct(std::string_view name, std::size_t fields) override { dom_.begin_struct(name, fields); }
  void begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                            std::size_t fields) override {
    dom_.begin_struct_variant(type, index, variant, fields);
  }
  void field(std::string_view name) override { dom_.field(name); }
  void end_struct() override { dom_.end_struct(); }
  void raw_json(std::string_view text) override { dom_.raw_json(text); }

 private:
  // Block layout needs to know whether a container is empty before writing its first line,
  // so the events are gathered into a value first.
  DomBuilder dom_;
};

// The YAML text of a value (objects in their stored order).
std::string yaml_text(const boost::json::value& v);

template <class T>
std::string to_yaml(const T& v) {
  YamlWriter w;
  write(v, w);
  return w.finish();
}

}  // namespace ow::rl
