// What a record header needs: the vocabulary types fields are made of and OW_RL_DECLARE,
// which announces that a field table for the type exists in some <role>_records.cpp.
// Deliberately light: no parser, no DSL, no Boost.JSON beyond a forward declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"

namespace boost::json { class value; }

namespace ow::rl {

class TypeOps;

// Names a type in overloads of ow_rl_ops; found by argument-dependent lookup in the
// namespace of T, so declarations sit beside the type they describe.
template <class T>
struct tag_t {
  using type = T;
};

using Json = boost::json::value;   // generic JSON members; include <boost/json/value.hpp> to use
using Timestamp = ::ow::base::Timestamp;

// Raw bytes, written as standard base64 with padding.
struct Bytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A member held as the exact JSON text it was read from (without surrounding white space).
// Writing splices the text verbatim, so it must be one valid JSON value.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// An open enumeration: one of the known values of K, or any other text kept as read and
// written back unchanged. The field table of Open<K> lists the wire names.
template <class K>
class Open {
 public:
  Open() = default;
  Open(K known) : v_(known) {}   // NOLINT: implicit, so known values read naturally
  static Open unknown(std::string text) {
    Open o;
    o.v_.template emplace<1>(std::move(text));
    return o;
  }

  bool is_known() const { return v_.index() == 0; }
  std::optional<K> known() const {
    if (v_.index() == 0) return std::get<0>(v_);
    return std::nullopt;
  }
  // The kept text of an unknown value; empty for known values.
  const std::string& unknown_text() const {
    static const std::string empty;
    return v_.index() == 1 ? std::get<1>(v_) : empty;
  }

  friend bool operator==(const Open&, const Open&) = default;
  friend bool operator==(const Open& a, K b) { return a.v_.index() == 0 && std::get<0>(a.v_) == b; }

 private:
  std::variant<K, std::string> v_{};
};

// Equality of generic JSON values, usable where Boost.JSON is only forward-declared.
bool json_equal(const Json& a, const Json& b);

// A read-tolerant twin of a closed enumeration K (serde's untagged `Known(K) | Unknown(String)`):
// reading tries K's values (aliases included) and otherwise keeps the text; a value that is
// not a string fails with "data did not match any variant of untagged enum <Name>".
// Declare it with OW_RL_DEFINE(Tolerant<K>, tolerant<K>("KTolerantV1", ...)).
template <class K>
class Tolerant {
 public:
  Tolerant() = default;
  Tolerant(K known) : v_(known) {}   // NOLINT: implicit, so known values read naturally
  static Tolerant unknown(std::string text) {
    Tolerant t;
    t.v_.template emplace<1>(std::move(text));
    return t;
  }

  bool is_known() const { return v_.index() == 0; }
  std::optional<K> known() const {
    if (v_.index() == 0) return std::get<0>(v_);
    return std::nullopt;
  }
  // The kept text of an unknown value; empty for known values.
  const std::string& unknown_text() const {
    static const std::string empty;
    return v_.index() == 1 ? std::get<1>(v_) : empty;
  }

  friend bool operator==(const Tolerant&, const Tolerant&) = default;
  friend bool operator==(const Tolerant& a, K b) { return a.v_.index() == 0 && std::get<0>(a.v_) == b; }

  // For the codec.
  const K* known_ptr() const { return std::get_if<0>(&v_); }
  K& emplace_known() { return v_.template emplace<0>(); }

 private:
  std::variant<K, std::string> v_{};
};

// Known-or-raw: a value read as T when that succeeds, otherwise the raw JSON value as read,
// written back unchanged (object members in read order). The typed read runs on a generic
// copy of the value, as a serde `Value`-first read does (so repeated keys collapse first).
template <class T>
class KnownOr {
 public:
  KnownOr() = default;
  KnownOr(T v) : v_(std::in_place_index<0>, std::move(v)) {}   // NOLINT: implicit like the value
  template <class J = Json>   // a template, so that Json may stay incomplete here
  static KnownOr from_raw(J v) {
    KnownOr k;
    k.v_.template emplace<1>(std::make_shared<const J>(std::move(v)));
    return k;
  }

  bool is_known() const { return v_.index() == 0; }
  const T* known() const { return std::get_if<0>(&v_); }
  T* known() { return std::get_if<0>(&v_); }
  // The kept value when the typed read failed; null for known values.
  const Json* raw() const { return v_.index() == 1 ? std::get<1>(v_).get() : nullptr; }

  friend bool operator==(const KnownOr& a, const KnownOr& b) {
    if (a.v_.index() != b.v_.index()) return false;
    if (a.v_.index() == 0) return std::get<0>(a.v_) == std::get<0>(b.v_);
    return json_equal(*std::get<1>(a.v_), *std::get<1>(b.v_));
  }

  // For the codec.
  T& emplace_known() { return v_.template emplace<0>(); }
  void set_raw(std::shared_ptr<const Json> raw) { v_.template emplace<1>(std::move(raw)); }

 private:
  std::variant<T, std::shared_ptr<const Json>> v_{};
};

// Heap box with value semantics for large, rare alternatives; transparent on the wire.
// Always holds a value except after being moved from.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}   // NOLINT: implicit like the value
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A map that keeps insertion order (document order when read). Inserting an existing key
// replaces its value in place, as serde_json's ordered maps do.
template <class K, class V>
class ordered_map {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  ordered_map() = default;
  ordered_map(std::initializer_list<value_type> init) {
    for (const auto& e : init) insert_or_assign(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  template <class Q>
  iterator find(const Q& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) return it;
    return entries_.end();
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) return it;
    return entries_.end();
  }
  template <class Q>
  bool contains(const Q& key) const { return find(key) != end(); }

  V& operator[](const K& key) {
    auto it = find(key);
    if (it != end()) return it->second;
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  std::pair<iterator, bool> insert_or_assign(K key, V value) {
    auto it = find(key);
    if (it != end()) {
      it->second = std::move(value);
      return {it, false};
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return {entries_.end() - 1, true};
  }
  template <class Q>
  std::size_t erase(const Q& key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }

  friend bool operator==(const ordered_map&, const ordered_map&) = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace ow::rl

// Declares the accessor of T's field table; put it beside T, in T's namespace.
#define OW_RL_DECLARE(...) const ::ow::rl::TypeOps& ow_rl_ops(::ow::rl::tag_t<__VA_ARGS__>)
