// JSON helpers the validator and its reports share: text forms of a value (compact and
// two-space indented, floats in shortest round-trip form with a ".0" on whole numbers) and
// JSON equality, under which numbers compare by value (1 == 1.0) and member order is ignored.
#pragma once

#include <string>

#include "base/record/json_writer.hpp"

namespace boost::json {
class value;
}

namespace ow::json_schema {

std::string to_compact_json(const boost::json::value& value);
// At least the first `max_bytes` bytes of the compact text (more when a value ends past
// them); the rest is not produced.
std::string to_compact_json_prefix(const boost::json::value& value, std::size_t max_bytes);
std::string to_pretty_json(const boost::json::value& value);

// Appends the JSON string literal of `text` (quotes and escapes included).
using ::ow::rl::append_json_string;

bool json_equal(const boost::json::value& a, const boost::json::value& b);

// Three-way comparison of two JSON numbers by exact value; both must be numbers.
int compare_numbers(const boost::json::value& a, const boost::json::value& b);

}  // namespace ow::json_schema
