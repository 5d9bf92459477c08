// Reading and writing declared records: compact and pretty JSON text, Boost.JSON values,
// and any other Serializer sink. Writes throw WriteError (e.g. a path that is not UTF-8);
// reads report serde's texts, with " at line L column C" when the input was JSON text.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/builtin_ops.hpp"
#include "base/record/decl.hpp"
#include "base/record/read_error.hpp"
#include "base/record/serializer.hpp"
#include "base/try.hpp"

namespace ow::rl {

class JsonNode;

// Receives the path of each member skipped as unknown, e.g. "$.daemon.?.x" (see UnknownKeys).
// Members skipped inside buffered content (internally tagged variants, flattened records,
// untagged alternatives) are not reported.
using UnknownKeySink = std::function<void(const std::string& path)>;

namespace detail {
std::string write_text(const TypeOps& t, const void* v, bool pretty);
void append_text(const TypeOps& t, const void* v, std::string& out);
boost::json::value write_value(const TypeOps& t, const void* v);
void write_to(const TypeOps& t, const void* v, Serializer& s);
// `out` is a freshly default-constructed value; an error leaves it partly read.
std::expected<void, ReadError> read_text(const TypeOps& t, void* out, std::string_view text);
std::expected<void, ReadError> read_value(const TypeOps& t, void* out, const boost::json::value& v);
std::expected<void, ReadError> read_node(const TypeOps& t, void* out, JsonNode n);
std::expected<void, ReadError> read_node_tracked(const TypeOps& t, void* out, JsonNode n, const UnknownKeySink& sink);
std::expected<void, ReadError> read_text_tracked(const TypeOps& t, void* out, std::string_view text,
                                                 const UnknownKeySink& sink);
}  // namespace detail

template <class T>
std::string to_json(const T& v) {
  return detail::write_text(ow_rl_ops(tag_t<T>{}), &v, false);
}
// Appends the compact text to `out`; after a WriteError `out` may end in a partial text.
template <class T>
void append_json(std::string& out, const T& v) {
  detail::append_text(ow_rl_ops(tag_t<T>{}), &v, out);
}
template <class T>
std::string to_json_pretty(const T& v) {
  return detail::write_text(ow_rl_ops(tag_t<T>{}), &v, true);
}
template <class T>
boost::json::value to_value(const T& v) {
  return detail::write_value(ow_rl_ops(tag_t<T>{}), &v);
}
template <class T>
void write(const T& v, Serializer& s) {
  detail::write_to(ow_rl_ops(tag_t<T>{}), &v, s);
}
template <class T>
std::expected<std::string, WriteError> try_to_json(const T& v) {
  try {
    return to_json(v);
  } catch (const WriteError& e) {
    return std::unexpected(e);
  }
}

template <class T>
std::expected<T, ReadError> try_from_json(std::string_view text) {
  T out{};
  OW_TRY(detail::read_text(ow_rl_ops(tag_t<T>{}), &out, text));
  return out;
}
template <class T>
std::expected<T, ReadError> try_from_value(const boost::json::value& v) {
  T out{};
  OW_TRY(detail::read_value(ow_rl_ops(tag_t<T>{}), &out, v));
  return out;
}
// Reads one node of an already parsed tree (positions kept when the tree has its source).
template <class T>
std::expected<T, ReadError> try_from_node(JsonNode n) {
  T out{};
  OW_TRY(detail::read_node(ow_rl_ops(tag_t<T>{}), &out, n));
  return out;
}

// The tracking reader (configuration): reads like try_from_json / try_from_node and hands the
// path of every skipped unknown member to `sink`.
template <class T>
std::expected<T, ReadError> try_from_json_tracked(std::string_view text, const UnknownKeySink& sink) {
  T out{};
  OW_TRY(detail::read_text_tracked(ow_rl_ops(tag_t<T>{}), &out, text, sink));
  return out;
}
template <class T>
std::expected<T, ReadError> try_from_node_tracked(JsonNode n, const UnknownKeySink& sink) {
  T out{};
  OW_TRY(detail::read_node_tracked(ow_rl_ops(tag_t<T>{}), &out, n, sink));
  return out;
}

// Throwing forms: ReadFailure carries the ReadError.
template <class T>
T from_json(std::string_view text) {
  auto r = try_from_json<T>(text);
  if (!r) throw ReadFailure(std::move(r.error()));
  return std::move(*r);
}
template <class T>
T from_value(const boost::json::value& v) {
  auto r = try_from_value<T>(v);
  if (!r) throw ReadFailure(std::move(r.error()));
  return std::move(*r);
}

}  // namespace ow::rl
