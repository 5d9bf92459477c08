#include "tool_flow/protocol/codec.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "tool_flow/protocol/wire.hpp"

namespace ow::tool_flow::protocol {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

void put_value(ProtoWriter& w, const ScriptValue& v);

void put_value_field(ProtoWriter& w, std::uint32_t field, const ScriptValue& v) {
  const std::size_t at = w.open_message(field);
  put_value(w, v);
  w.close_message(at);
}

void put_string_if(ProtoWriter& w, std::uint32_t field, std::string_view s) {
  if (!s.empty()) w.bytes_field(field, s);
}

void put_items(ProtoWriter& w, std::uint32_t field, const std::vector<ScriptValue>& items) {
  const std::size_t at = w.open_message(field);
  for (const ScriptValue& item : items) put_value_field(w, 1, item);
  w.close_message(at);
}

void put_pair(ProtoWriter& w, std::uint32_t field, const ValuePair& pair) {
  const std::size_t at = w.open_message(field);
  put_value_field(w, 1, pair.key);
  put_value_field(w, 2, pair.value);
  w.close_message(at);
}

void put_name_message(ProtoWriter& w, std::uint32_t field, std::string_view name) {
  const std::size_t at = w.open_message(field);
  put_string_if(w, 1, name);
  w.close_message(at);
}

// Members of a oneof are written even at their default value: that is what says which is set.
void put_value(ProtoWriter& w, const ScriptValue& v) {
  const auto tag = static_cast<std::uint32_t>(v.kind);
  switch (v.kind) {
    case ValueKind::unset:
      return;
    case ValueKind::ellipsis:
    case ValueKind::none:
    case ValueKind::not_implemented:
      w.empty_message(tag);
      return;
    case ValueKind::boolean:
      w.varint_field(tag, v.boolean ? 1 : 0);
      return;
    case ValueKind::integer:
      w.sint64_field(tag, v.integer);
      return;
    case ValueKind::big_integer: {
      const std::size_t at = w.open_message(tag);
      if (v.negative) w.varint_field(1, 1);
      put_string_if(w, 2, v.magnitude);
      w.close_message(at);
      return;
    }
    case ValueKind::floating:
      w.double_field(tag, v.floating);
      return;
    case ValueKind::str:
    case ValueKind::bytes:
    case ValueKind::path:
    case ValueKind::repr:
      w.bytes_field(tag, v.text);
      return;
    case ValueKind::list:
    case ValueKind::tuple:
    case ValueKind::set:
    case ValueKind::frozen_set:
      put_items(w, tag, v.items);
      return;
    case ValueKind::dict: {
      const std::size_t at = w.open_message(tag);
      for (const ValuePair& pair : v.pairs) put_pair(w, 1, pair);
      w.close_message(at);
      return;
    }
    case ValueKind::named_tuple:
    case ValueKind::date:
    case ValueKind::datetime:
    case ValueKind::timedelta:
    case ValueKind::timezone:
    case ValueKind::file_handle:
    case ValueKind::dataclass:
      w.bytes_field(tag, v.raw);
      return;
    case ValueKind::exception: {
      const std::size_t at = w.open_message(tag);
      put_string_if(w, 1, v.text);
      put_string_if(w, 2, v.arg);
      w.close_message(at);
      return;
    }
    case ValueKind::type:
    case ValueKind::type_alias:
    case ValueKind::builtin_function:
      put_name_message(w, tag, v.text);
      return;
    case ValueKind::function: {
      const std::size_t at = w.open_message(tag);
      put_string_if(w, 1, v.text);
      if (v.docstring) w.bytes_field(2, *v.docstring);
      w.close_message(at);
      return;
    }
    case ValueKind::cycle: {
      const std::size_t at = w.open_message(tag);
      if (v.identity != 0) w.varint_field(1, v.identity);
      put_string_if(w, 2, v.text);
      w.close_message(at);
      return;
    }
  }
}

void put_exception(ProtoWriter& w, std::uint32_t field, const ScriptException& e) {
  const std::size_t at = w.open_message(field);
  put_string_if(w, 1, e.exc_type);
  if (e.message) w.bytes_field(2, *e.message);
  w.close_message(at);
}

void put_outcome(ProtoWriter& w, std::uint32_t field, const CallOutcome& outcome) {
  const std::size_t at = w.open_message(field);
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ScriptValue>) {
          put_value_field(w, 1, o);
        } else if constexpr (std::is_same_v<T, ScriptException>) {
          put_exception(w, 2, o);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          w.varint_field(3, o);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.bytes_field(4, o);
        } else {
          w.empty_message(5);
        }
      },
      outcome.v);
  w.close_message(at);
}

void put_optional_varint(ProtoWriter& w, std::uint32_t field, const std::optional<std::uint64_t>& v) {
  if (v) w.varint_field(field, *v);
}

void put_request_kind(ProtoWriter& w, const WorkerRequest& request) {
  const auto tag = static_cast<std::uint32_t>(request.kind.index());
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return;
        } else {
          const std::size_t at = w.open_message(tag);
          if constexpr (std::is_same_v<T, SetupRequest>) {
            put_string_if(w, 1, k.script_name);
            if (k.limits) {
              const std::size_t limits = w.open_message(2);
              put_optional_varint(w, 1, k.limits->max_duration_micros);
              put_optional_varint(w, 2, k.limits->max_memory_bytes);
              put_optional_varint(w, 3, k.limits->gc_interval);
              put_optional_varint(w, 4, k.limits->max_recursion_depth);
              w.close_message(limits);
            }
            if (k.type_check) w.varint_field(3, 1);
            if (k.type_check_stubs) w.bytes_field(4, *k.type_check_stubs);
            put_string_if(w, 5, k.interpreter_version);
            if (k.assert_message_annotations) w.varint_field(6, *k.assert_message_annotations);
            // int32 is sign-extended to ten bytes on the wire, as protobuf writes it.
            if (k.type_check_format != 0) w.varint_field(7, static_cast<std::uint64_t>(static_cast<std::int64_t>(k.type_check_format)));
            if (k.type_check_color) w.varint_field(8, 1);
            if (k.protocol_version != 0) w.varint_field(9, k.protocol_version);
          } else if constexpr (std::is_same_v<T, DependencyInstallRequest>) {
            for (const std::string& r : k.requirements) w.bytes_field(1, r);
          } else if constexpr (std::is_same_v<T, RunScriptRequest>) {
            put_string_if(w, 1, k.code);
            for (const NamedInput& input : k.inputs) {
              const std::size_t in = w.open_message(2);
              put_string_if(w, 1, input.name);
              if (input.value) put_value_field(w, 2, *input.value);
              w.close_message(in);
            }
            if (k.skip_type_check) w.varint_field(3, 1);
          } else if constexpr (std::is_same_v<T, CallReply>) {
            if (k.call_id != 0) w.varint_field(1, k.call_id);
            if (k.result) put_outcome(w, 2, *k.result);
          } else if constexpr (std::is_same_v<T, NameReply>) {
            if (k.value) {
              put_value_field(w, 1, *k.value);
            } else {
              w.empty_message(2);
            }
          } else if constexpr (std::is_same_v<T, FuturesReply>) {
            for (const PendingCallOutcome& p : k.results) {
              const std::size_t po = w.open_message(1);
              if (p.call_id != 0) w.varint_field(1, p.call_id);
              if (p.result) put_outcome(w, 2, *p.result);
              w.close_message(po);
            }
          } else if constexpr (std::is_same_v<T, StateLoadRequest>) {
            put_string_if(w, 1, k.state);
          }
          w.close_message(at);
        }
      },
      request.kind);
}

void put_operation(ProtoWriter& w, const SystemOperation& op) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, OpenFileOperation>) {
          const std::size_t at = w.open_message(2);
          put_string_if(w, 1, o.path);
          put_string_if(w, 2, o.mode);
          w.close_message(at);
        } else if constexpr (std::is_same_v<T, WallClockOperation>) {
          w.empty_message(3);
        } else if constexpr (std::is_same_v<T, MonotonicClockOperation>) {
          w.empty_message(4);
        } else if constexpr (std::is_same_v<T, SleepOperation>) {
          const std::size_t at = w.open_message(5);
          if (o.seconds != 0) w.double_field(1, o.seconds);
          w.close_message(at);
        }
      },
      op);
}

void put_event_kind(ProtoWriter& w, const WorkerEvent& event) {
  const auto tag = static_cast<std::uint32_t>(event.kind.index());
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return;
        } else {
          const std::size_t at = w.open_message(tag);
          if constexpr (std::is_same_v<T, OutputEvent>) {
            if (k.stream != 0) w.varint_field(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(k.stream)));
            put_string_if(w, 2, k.text);
          } else if constexpr (std::is_same_v<T, HostCallEvent>) {
            put_string_if(w, 1, k.function_name);
            for (const ScriptValue& a : k.args) put_value_field(w, 2, a);
            for (const ValuePair& p : k.kwargs) put_pair(w, 3, p);
            if (k.call_id != 0) w.varint_field(4, k.call_id);
            if (k.method_call) w.varint_field(5, 1);
          } else if constexpr (std::is_same_v<T, SystemCallEvent>) {
            if (k.call_id != 0) w.varint_field(1, k.call_id);
            put_operation(w, k.operation);
          } else if constexpr (std::is_same_v<T, NameQueryEvent>) {
            put_string_if(w, 1, k.name);
          } else if constexpr (std::is_same_v<T, PendingCallsEvent>) {
            if (!k.call_ids.empty()) w.packed_varints(1, k.call_ids);
          } else if constexpr (std::is_same_v<T, FinishedEvent>) {
            if (k.value) put_value_field(w, 1, *k.value);
          } else if constexpr (std::is_same_v<T, ErrorEvent>) {
            if (k.exception) put_exception(w, 1, *k.exception);
          } else if constexpr (std::is_same_v<T, TypeCheckEvent>) {
            put_string_if(w, 1, k.diagnostics);
          } else if constexpr (std::is_same_v<T, StateDumpEvent>) {
            put_string_if(w, 1, k.state);
          } else if constexpr (std::is_same_v<T, FatalEvent>) {
            put_string_if(w, 1, k.message);
          } else if constexpr (std::is_same_v<T, ShutdownEvent>) {
            if (k.state) w.bytes_field(1, *k.state);
          }
          w.close_message(at);
        }
      },
      event.kind);
}

// ---------------------------------------------------------------------------------------------
// Reading

std::unexpected<CodecError> malformed(std::string text) {
  return std::unexpected(CodecError{CodecError::Kind::malformed, std::move(text)});
}

class Decoder {
 public:
  using Status = std::expected<void, CodecError>;

  explicit Decoder(std::uint64_t budget) : budget_(budget) {}

  // Walks the fields of one message, handing each to `on_field`, which returns false for a
  // field it does not take; those are skipped, as are fields of an unexpected wire type.
  template <class F>
  Status fields(std::string_view bytes, F&& on_field) {
    ProtoReader r(bytes);
    while (true) {
      auto header = r.next();
      if (!header) return malformed(header.error().text);
      if (!*header) return {};
      auto taken = OW_TRY(on_field(r, **header));
      if (!taken) {
        if (auto s = r.skip(**header); !s) return malformed(s.error().text);
      }
    }
  }

  std::expected<bool, CodecError> varint(ProtoReader& r, const FieldHeader& h, std::uint64_t& out) {
    if (h.type != WireType::varint) return false;
    auto v = r.varint();
    if (!v) return malformed(v.error().text);
    out = *v;
    return true;
  }
  template <class T>
  std::expected<bool, CodecError> unsigned_field(ProtoReader& r, const FieldHeader& h, T& out) {
    std::uint64_t v = 0;
    auto taken = varint(r, h, v);
    if (taken && *taken) out = static_cast<T>(v);
    return taken;
  }
  std::expected<bool, CodecError> flag(ProtoReader& r, const FieldHeader& h, bool& out) {
    std::uint64_t v = 0;
    auto taken = varint(r, h, v);
    if (taken && *taken) out = v != 0;
    return taken;
  }
  std::expected<bool, CodecError> bytes(ProtoReader& r, const FieldHeader& h, std::string& out) {
    if (h.type != WireType::length_delimited) return false;
    auto v = r.length_delimited();
    if (!v) return malformed(v.error().text);
    out.assign(*v);
    return true;
  }
  // A proto3 `string`: refused unless it is UTF-8, as every protobuf parser does.
  std::expected<bool, CodecError> text(ProtoReader& r, const FieldHeader& h, std::string& out) {
    auto taken = bytes(r, h, out);
    if (taken && *taken && !base::is_valid_utf8(out))
      return malformed(fmt::format("string field {} is not valid UTF-8", h.number));
    return taken;
  }
  std::expected<bool, CodecError> message(ProtoReader& r, const FieldHeader& h, std::string_view& out) {
    if (h.type != WireType::length_delimited) return false;
    auto v = r.length_delimited();
    if (!v) return malformed(v.error().text);
    out = *v;
    return true;
  }

  Status charge(std::uint64_t bytes) {
    if (bytes > budget_) return std::unexpected(CodecError{CodecError::Kind::over_budget, {}});
    budget_ -= bytes;
    return {};
  }

  std::expected<ScriptValue, CodecError> value(std::string_view data, int depth);
  std::expected<ScriptException, CodecError> exception(std::string_view data);
  std::expected<CallOutcome, CodecError> outcome(std::string_view data);
  std::expected<WorkerRequest, CodecError> request(std::string_view data);
  std::expected<WorkerEvent, CodecError> event(std::string_view data);

 private:
  Status items(std::string_view data, int depth, std::vector<ScriptValue>& out);
  std::expected<ValuePair, CodecError> pair(std::string_view data, int depth);
  std::expected<WorkerLimits, CodecError> limits(std::string_view data);
  std::uint64_t budget_;
};

Decoder::Status Decoder::items(std::string_view data, int depth, std::vector<ScriptValue>& out) {
  return fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    if (h.number != 1) return false;
    std::string_view body;
    auto taken = message(r, h, body);
    if (!taken || !*taken) return taken;
    auto item = OW_TRY(value(body, depth + 1));
    out.push_back(std::move(item));
    return true;
  });
}

std::expected<ValuePair, CodecError> Decoder::pair(std::string_view data, int depth) {
  ValuePair out;
  out.key.kind = ValueKind::unset;
  out.value.kind = ValueKind::unset;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    if (h.number != 1 && h.number != 2) return false;
    std::string_view body;
    auto taken = message(r, h, body);
    if (!taken || !*taken) return taken;
    auto v = value(body, depth + 1);
    if (!v) return std::unexpected(std::move(v.error()));
    (h.number == 1 ? out.key : out.value) = std::move(*v);
    return true;
  }));
  return out;
}

std::expected<ScriptValue, CodecError> Decoder::value(std::string_view data, int depth) {
  if (depth > kMaxValueNesting) return malformed(fmt::format("value nesting exceeds {} levels", kMaxValueNesting));
  OW_TRY(charge(sizeof(ScriptValue)));
  ScriptValue out;
  out.kind = ValueKind::unset;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    if (h.number == 0 || h.number > kLastValueKind) return false;
    const auto kind = static_cast<ValueKind>(h.number);
    // The last member of the oneof on the wire wins, as in protobuf.
    ScriptValue v;
    v.kind = kind;
    std::expected<bool, CodecError> taken = false;
    std::string_view body;
    switch (kind) {
      case ValueKind::boolean:
        taken = flag(r, h, v.boolean);
        break;
      case ValueKind::integer: {
        std::uint64_t raw = 0;
        taken = varint(r, h, raw);
        v.integer = zigzag_decode(raw);
        break;
      }
      case ValueKind::floating:
        if (h.type != WireType::fixed64) break;
        if (auto d = r.fixed64_double(); d) {
          v.floating = *d;
          taken = true;
        } else {
          return malformed(d.error().text);
        }
        break;
      case ValueKind::str:
      case ValueKind::path:
      case ValueKind::repr:
        taken = text(r, h, v.text);
        break;
      case ValueKind::bytes:
        taken = bytes(r, h, v.text);
        break;
      case ValueKind::named_tuple:
      case ValueKind::date:
      case ValueKind::datetime:
      case ValueKind::timedelta:
      case ValueKind::timezone:
      case ValueKind::file_handle:
      case ValueKind::dataclass:
        taken = bytes(r, h, v.raw);
        break;
      default:
        taken = message(r, h, body);
        break;
    }
    if (!taken || !*taken) return taken;
    OW_TRY(charge(v.text.size() + v.raw.size()));
    Status nested;
    switch (kind) {
      case ValueKind::big_integer:
        nested = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return flag(r2, h2, v.negative);
          if (h2.number == 2) return bytes(r2, h2, v.magnitude);
          return false;
        });
        if (nested) nested = charge(v.magnitude.size());
        break;
      case ValueKind::list:
      case ValueKind::tuple:
      case ValueKind::set:
      case ValueKind::frozen_set:
        nested = items(body, depth, v.items);
        break;
      case ValueKind::dict:
        nested = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          std::string_view pair_body;
          auto t = message(r2, h2, pair_body);
          if (!t || !*t) return t;
          OW_TRY(charge(sizeof(ValuePair)));
          auto p = pair(pair_body, depth);
          if (!p) return std::unexpected(std::move(p.error()));
          v.pairs.push_back(std::move(*p));
          return true;
        });
        break;
      case ValueKind::exception:
        nested = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return text(r2, h2, v.text);
          if (h2.number == 2) return text(r2, h2, v.arg);
          return false;
        });
        if (nested) nested = charge(v.text.size() + v.arg.size());
        break;
      case ValueKind::type:
      case ValueKind::type_alias:
      case ValueKind::builtin_function:
        nested = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return text(r2, h2, v.text);
          return false;
        });
        if (nested) nested = charge(v.text.size());
        break;
      case ValueKind::function:
        nested = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return text(r2, h2, v.text);
          if (h2.number == 2) {
            std::string doc;
            auto t = text(r2, h2, doc);
            if (t && *t) v.docstring = std::move(doc);
            return t;
          }
          return false;
        });
        if (nested) nested = charge(v.text.size() + (v.docstring ? v.docstring->size() : 0));
        break;
      case ValueKind::cycle:
        nested = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return unsigned_field(r2, h2, v.identity);
          if (h2.number == 2) return text(r2, h2, v.text);
          return false;
        });
        if (nested) nested = charge(v.text.size());
        break;
      default:
        break;
    }
    if (!nested) return std::unexpected(std::move(nested.error()));
    out = std::move(v);
    return true;
  }));
  return out;
}

std::expected<ScriptException, CodecError> Decoder::exception(std::string_view data) {
  ScriptException out;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    if (h.number == 1) return text(r, h, out.exc_type);
    if (h.number == 2) {
      std::string message;
      auto t = text(r, h, message);
      if (t && *t) out.message = std::move(message);
      return t;
    }
    return false;  // the traceback and extra data are not read
  }));
  return out;
}

std::expected<CallOutcome, CodecError> Decoder::outcome(std::string_view data) {
  CallOutcome out{NotHandled{}};
  bool any = false;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    std::string_view body;
    switch (h.number) {
      case 1: {
        auto t = message(r, h, body);
        if (!t || !*t) return t;
        auto v = value(body, 0);
        if (!v) return std::unexpected(std::move(v.error()));
        out.v = std::move(*v);
        break;
      }
      case 2: {
        auto t = message(r, h, body);
        if (!t || !*t) return t;
        auto e = exception(body);
        if (!e) return std::unexpected(std::move(e.error()));
        out.v = std::move(*e);
        break;
      }
      case 3: {
        std::uint32_t id = 0;
        auto t = unsigned_field(r, h, id);
        if (!t || !*t) return t;
        out.v = id;
        break;
      }
      case 4: {
        std::string error;
        auto t = text(r, h, error);
        if (!t || !*t) return t;
        out.v = std::move(error);
        break;
      }
      case 5: {
        auto t = message(r, h, body);
        if (!t || !*t) return t;
        out.v = NotHandled{};
        break;
      }
      default:
        return false;
    }
    any = true;
    return true;
  }));
  if (!any) return malformed("call outcome has no kind");
  return out;
}

std::expected<WorkerLimits, CodecError> Decoder::limits(std::string_view data) {
  WorkerLimits out;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    std::optional<std::uint64_t>* slot = nullptr;
    switch (h.number) {
      case 1:
        slot = &out.max_duration_micros;
        break;
      case 2:
        slot = &out.max_memory_bytes;
        break;
      case 3:
        slot = &out.gc_interval;
        break;
      case 4:
        slot = &out.max_recursion_depth;
        break;
      default:
        return false;
    }
    std::uint64_t v = 0;
    auto t = varint(r, h, v);
    if (t && *t) *slot = v;
    return t;
  }));
  return out;
}

std::expected<WorkerRequest, CodecError> Decoder::request(std::string_view data) {
  WorkerRequest out;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    if (h.number == 20) {
      std::string trace;
      auto t = text(r, h, trace);
      if (t && *t) out.trace_parent = std::move(trace);
      return t;
    }
    if (h.number < 1 || h.number > 10) return false;
    std::string_view body;
    auto taken = message(r, h, body);
    if (!taken || !*taken) return taken;
    Status s;
    switch (h.number) {
      case 1: {
        SetupRequest k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          switch (h2.number) {
            case 1:
              return text(r2, h2, k.script_name);
            case 2: {
              std::string_view lb;
              auto t = message(r2, h2, lb);
              if (!t || !*t) return t;
              auto l = limits(lb);
              if (!l) return std::unexpected(std::move(l.error()));
              k.limits = *l;
              return true;
            }
            case 3:
              return flag(r2, h2, k.type_check);
            case 4: {
              std::string stubs;
              auto t = text(r2, h2, stubs);
              if (t && *t) k.type_check_stubs = std::move(stubs);
              return t;
            }
            case 5:
              return text(r2, h2, k.interpreter_version);
            case 6: {
              std::uint32_t v = 0;
              auto t = unsigned_field(r2, h2, v);
              if (t && *t) k.assert_message_annotations = v;
              return t;
            }
            case 7:
              return unsigned_field(r2, h2, k.type_check_format);
            case 8:
              return flag(r2, h2, k.type_check_color);
            case 9:
              return unsigned_field(r2, h2, k.protocol_version);
            default:
              return false;
          }
        });
        out.kind = std::move(k);
        break;
      }
      case 2: {
        DependencyInstallRequest k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          std::string req;
          auto t = text(r2, h2, req);
          if (t && *t) k.requirements.push_back(std::move(req));
          return t;
        });
        out.kind = std::move(k);
        break;
      }
      case 3: {
        RunScriptRequest k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          switch (h2.number) {
            case 1:
              return text(r2, h2, k.code);
            case 2: {
              std::string_view ib;
              auto t = message(r2, h2, ib);
              if (!t || !*t) return t;
              NamedInput input;
              auto s2 = fields(ib, [&](ProtoReader& r3, const FieldHeader& h3) -> std::expected<bool, CodecError> {
                if (h3.number == 1) return text(r3, h3, input.name);
                if (h3.number != 2) return false;
                std::string_view vb;
                auto t3 = message(r3, h3, vb);
                if (!t3 || !*t3) return t3;
                auto v = value(vb, 0);
                if (!v) return std::unexpected(std::move(v.error()));
                input.value = std::move(*v);
                return true;
              });
              if (!s2) return std::unexpected(std::move(s2.error()));
              k.inputs.push_back(std::move(input));
              return true;
            }
            case 3:
              return flag(r2, h2, k.skip_type_check);
            default:
              return false;
          }
        });
        out.kind = std::move(k);
        break;
      }
      case 4: {
        CallReply k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return unsigned_field(r2, h2, k.call_id);
          if (h2.number != 2) return false;
          std::string_view ob;
          auto t = message(r2, h2, ob);
          if (!t || !*t) return t;
          auto o = outcome(ob);
          if (!o) return std::unexpected(std::move(o.error()));
          k.result = std::move(*o);
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 5: {
        NameReply k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          std::string_view vb;
          if (h2.number == 2) {
            auto t = message(r2, h2, vb);
            if (t && *t) k.value.reset();
            return t;
          }
          if (h2.number != 1) return false;
          auto t = message(r2, h2, vb);
          if (!t || !*t) return t;
          auto v = value(vb, 0);
          if (!v) return std::unexpected(std::move(v.error()));
          k.value = std::move(*v);
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 6: {
        FuturesReply k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          std::string_view pb;
          auto t = message(r2, h2, pb);
          if (!t || !*t) return t;
          PendingCallOutcome p;
          auto s2 = fields(pb, [&](ProtoReader& r3, const FieldHeader& h3) -> std::expected<bool, CodecError> {
            if (h3.number == 1) return unsigned_field(r3, h3, p.call_id);
            if (h3.number != 2) return false;
            std::string_view ob;
            auto t3 = message(r3, h3, ob);
            if (!t3 || !*t3) return t3;
            auto o = outcome(ob);
            if (!o) return std::unexpected(std::move(o.error()));
            p.result = std::move(*o);
            return true;
          });
          if (!s2) return std::unexpected(std::move(s2.error()));
          k.results.push_back(std::move(p));
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 7:
        out.kind = EmptyKind7{};
        break;
      case 8: {
        StateLoadRequest k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return bytes(r2, h2, k.state);
          return false;
        });
        out.kind = std::move(k);
        break;
      }
      case 9:
        out.kind = EmptyKind9{};
        break;
      case 10:
        out.kind = ProbeRequest{};
        break;
    }
    if (!s) return std::unexpected(std::move(s.error()));
    return true;
  }));
  return out;
}

std::expected<WorkerEvent, CodecError> Decoder::event(std::string_view data) {
  WorkerEvent out;
  OW_TRY(fields(data, [&](ProtoReader& r, const FieldHeader& h) -> std::expected<bool, CodecError> {
    switch (h.number) {
      case 20:
        return unsigned_field(r, h, out.total_execution_micros);
      case 21: {
        std::uint64_t v = 0;
        auto t = varint(r, h, v);
        if (t && *t) out.max_duration_micros = v;
        return t;
      }
      case 22: {
        std::string name;
        auto t = text(r, h, name);
        if (t && *t) out.restored_script_name = std::move(name);
        return t;
      }
      default:
        break;
    }
    if (h.number < 1 || h.number > 12) return false;
    std::string_view body;
    auto taken = message(r, h, body);
    if (!taken || !*taken) return taken;
    Status s;
    switch (h.number) {
      case 1: {
        OutputEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return unsigned_field(r2, h2, k.stream);
          if (h2.number == 2) return text(r2, h2, k.text);
          return false;
        });
        out.kind = std::move(k);
        break;
      }
      case 2: {
        HostCallEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          switch (h2.number) {
            case 1:
              return text(r2, h2, k.function_name);
            case 2: {
              std::string_view vb;
              auto t = message(r2, h2, vb);
              if (!t || !*t) return t;
              auto v = value(vb, 0);
              if (!v) return std::unexpected(std::move(v.error()));
              k.args.push_back(std::move(*v));
              return true;
            }
            case 3: {
              std::string_view pb;
              auto t = message(r2, h2, pb);
              if (!t || !*t) return t;
              auto p = pair(pb, -1);
              if (!p) return std::unexpected(std::move(p.error()));
              k.kwargs.push_back(std::move(*p));
              return true;
            }
            case 4:
              return unsigned_field(r2, h2, k.call_id);
            case 5:
              return flag(r2, h2, k.method_call);
            default:
              return false;
          }
        });
        out.kind = std::move(k);
        break;
      }
      case 3: {
        SystemCallEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return unsigned_field(r2, h2, k.call_id);
          std::string_view ob;
          if (h2.number < 2 || h2.number > 5) return false;
          auto t = message(r2, h2, ob);
          if (!t || !*t) return t;
          Status s2;
          if (h2.number == 2) {
            OpenFileOperation op;
            s2 = fields(ob, [&](ProtoReader& r3, const FieldHeader& h3) -> std::expected<bool, CodecError> {
              if (h3.number == 1) return text(r3, h3, op.path);
              if (h3.number == 2) return text(r3, h3, op.mode);
              return false;
            });
            k.operation = std::move(op);
          } else if (h2.number == 3) {
            k.operation = WallClockOperation{};
          } else if (h2.number == 4) {
            k.operation = MonotonicClockOperation{};
          } else {
            SleepOperation op;
            s2 = fields(ob, [&](ProtoReader& r3, const FieldHeader& h3) -> std::expected<bool, CodecError> {
              if (h3.number != 1 || h3.type != WireType::fixed64) return false;
              auto d = r3.fixed64_double();
              if (!d) return malformed(d.error().text);
              op.seconds = *d;
              return true;
            });
            k.operation = op;
          }
          if (!s2) return std::unexpected(std::move(s2.error()));
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 4: {
        NameQueryEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return text(r2, h2, k.name);
          return false;
        });
        out.kind = std::move(k);
        break;
      }
      case 5: {
        PendingCallsEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          if (h2.type == WireType::varint) {
            std::uint32_t id = 0;
            auto t = unsigned_field(r2, h2, id);
            if (t && *t) k.call_ids.push_back(id);
            return t;
          }
          std::string_view packed;
          auto t = message(r2, h2, packed);
          if (!t || !*t) return t;
          ProtoReader ids(packed);
          while (!ids.at_end()) {
            auto id = ids.varint();
            if (!id) return malformed(id.error().text);
            k.call_ids.push_back(static_cast<std::uint32_t>(*id));
          }
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 6: {
        FinishedEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          std::string_view vb;
          auto t = message(r2, h2, vb);
          if (!t || !*t) return t;
          auto v = value(vb, 0);
          if (!v) return std::unexpected(std::move(v.error()));
          k.value = std::move(*v);
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 7: {
        ErrorEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          std::string_view eb;
          auto t = message(r2, h2, eb);
          if (!t || !*t) return t;
          auto e = exception(eb);
          if (!e) return std::unexpected(std::move(e.error()));
          k.exception = std::move(*e);
          return true;
        });
        out.kind = std::move(k);
        break;
      }
      case 8: {
        TypeCheckEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return text(r2, h2, k.diagnostics);
          return false;
        });
        out.kind = std::move(k);
        break;
      }
      case 9: {
        StateDumpEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return bytes(r2, h2, k.state);
          return false;
        });
        out.kind = std::move(k);
        break;
      }
      case 10:
        out.kind = AckEvent{};
        break;
      case 11: {
        FatalEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number == 1) return text(r2, h2, k.message);
          return false;
        });
        out.kind = std::move(k);
        break;
      }
      case 12: {
        ShutdownEvent k;
        s = fields(body, [&](ProtoReader& r2, const FieldHeader& h2) -> std::expected<bool, CodecError> {
          if (h2.number != 1) return false;
          std::string state;
          auto t = bytes(r2, h2, state);
          if (t && *t) k.state = std::move(state);
          return t;
        });
        out.kind = std::move(k);
        break;
      }
    }
    if (!s) return std::unexpected(std::move(s.error()));
    return true;
  }));
  return out;
}

}  // namespace

std::string encode_request(const WorkerRequest& request) {
  ProtoWriter w;
  put_request_kind(w, request);
  if (request.trace_parent) w.bytes_field(20, *request.trace_parent);
  return w.take();
}

std::string encode_event(const WorkerEvent& event) {
  ProtoWriter w;
  put_event_kind(w, event);
  if (event.total_execution_micros != 0) w.varint_field(20, event.total_execution_micros);
  if (event.max_duration_micros) w.varint_field(21, *event.max_duration_micros);
  if (event.restored_script_name) w.bytes_field(22, *event.restored_script_name);
  return w.take();
}

std::expected<WorkerRequest, CodecError> decode_request(std::string_view bytes, std::uint64_t budget) {
  return Decoder{budget}.request(bytes);
}

std::expected<WorkerEvent, CodecError> decode_event(std::string_view bytes, std::uint64_t budget) {
  return Decoder{budget}.event(bytes);
}

}  // namespace ow::tool_flow::protocol
