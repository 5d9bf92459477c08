// JSON Schema draft 2020-12 validation over boost::json values. A schema is compiled once
// into an immutable form; a compiled Validator is cheap to copy and may validate from many
// threads at once. References resolve within the schema document; other documents come only
// from CompileOptions::retrieve (nothing is fetched from the network). "format" and the
// other annotation keywords are not asserted.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace ow::json_schema {

namespace detail {
struct CompiledSchema;
}

// Why a schema does not compile.
struct SchemaError {
  std::string message;
  std::string schema_location;  // JSON Pointer of the offending keyword ("" is the root)
  std::string display() const;
  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

// One violation. Locations are JSON Pointers.
struct ValidationError {
  std::string keyword;            // the failing keyword, e.g. "required"; "false" for a false schema
  std::string schema_location;    // the keyword inside the schema document it was written in
  std::string evaluation_path;    // the keywords walked from the root to it, "$ref" included
  std::string instance_location;  // the failing part of the instance
  std::string message;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct CompileOptions {
  // Fills `document` with the schema document at an absolute URI (no fragment) and returns
  // true, or returns false when it has none. Unset: references outside the schema fail.
  std::function<bool(std::string_view uri, boost::json::value& document)> retrieve;
};

class Validator {
 public:
  static std::expected<Validator, SchemaError> compile(const boost::json::value& schema,
                                                       const CompileOptions& options = {});

  bool is_valid(const boost::json::value& instance) const;

  // Every violation, in schema order (keywords in the order the schema writes them).
  std::vector<ValidationError> validate(const boost::json::value& instance) const;

  // The violations one at a time, in the same order; `sink` returns false to stop, after which
  // evaluation ends at the next failing keyword and reports nothing more.
  void for_each_error(const boost::json::value& instance,
                      const std::function<bool(ValidationError&&)>& sink) const;

 private:
  explicit Validator(std::shared_ptr<const detail::CompiledSchema> schema) : schema_(std::move(schema)) {}
  std::shared_ptr<const detail::CompiledSchema> schema_;
};

}  // namespace ow::json_schema
