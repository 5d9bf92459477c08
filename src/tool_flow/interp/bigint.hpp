// Integers beyond 64 bits. Only .cpp files include this header: Boost.Multiprecision is heavy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

using BigInt = boost::multiprecision::cpp_int;

class BigIntObject final : public Object {
 public:
  explicit BigIntObject(BigInt n) : Object(Kind::big_integer), n(std::move(n)) {}
  const BigInt n;
};

// An int value: inline when it fits in 64 bits, a big integer object otherwise.
Value make_int(const BigInt& n);
// For bool, int and big int values.
BigInt to_big(const Value& v);
std::optional<std::int64_t> fits_int64(const BigInt& n);

}  // namespace ow::tool_flow::interp
