// The evaluator: walks the syntax tree of one script. Statements answer how control leaves
// them (on, break, continue, return); expressions answer a value; both fail with an Unwinding,
// which `try` catches only when it is a Python exception.
#include "tool_flow/interp/interpreter.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tool_flow/interp/builtins.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/format.hpp"
#include "tool_flow/interp/parser.hpp"
#include "tool_flow/interp/re_module.hpp"

namespace ow::tool_flow::interp {

using ast::Expr;
using ast::ExprKind;
using ast::Op;
using ast::Stmt;
using ast::StmtKind;

std::string_view SystemCall::name() const {
  switch (op) {
    case Op::open: return "open";
    case Op::wall_clock: return "time.time";
    case Op::monotonic_clock: return "time.monotonic";
    case Op::sleep: return "time.sleep";
  }
  return "operation";
}

Status PrintCollector::append(std::string_view text) {
  if (text.size() > cap_ - std::min(cap_, text_.size())) return raise(Exc::MemoryError, "print output exceeded the 1 MiB cap");
  text_ += text;
  return {};
}

RaisedException describe_exception(const Value& exception) {
  if (!exception.is(Kind::exception)) return {type_name(exception), str(exception)};
  return {exception.as<ExceptionObject>().type().qualified_name(), str(exception)};
}

using Scope = std::unordered_map<std::string, Value>;

namespace {

class FunctionObject final : public Object {
 public:
  FunctionObject(std::shared_ptr<const ast::FunctionDef> def, std::vector<Value> defaults,
                 std::vector<std::optional<Value>> kw_defaults, std::shared_ptr<Scope> outer_scope,
                 Value outer_function)
      : Object(Kind::function),
        def(std::move(def)),
        defaults(std::move(defaults)),
        kw_defaults(std::move(kw_defaults)),
        outer_scope(std::move(outer_scope)),
        outer_function(std::move(outer_function)) {
    locals.insert(this->def->locals.begin(), this->def->locals.end());
    if (!this->def->varargs.empty()) locals.insert(this->def->varargs);
    if (!this->def->varkw.empty()) locals.insert(this->def->varkw);
    nonlocals.insert(this->def->nonlocals.begin(), this->def->nonlocals.end());
  }
  const std::shared_ptr<const ast::FunctionDef> def;
  const std::vector<Value> defaults;
  const std::vector<std::optional<Value>> kw_defaults;
  std::unordered_set<std::string> locals;
  std::unordered_set<std::string> nonlocals;
  // A function defined inside another sees the variables of the call that defined it: that
  // call's scope, shared so it outlives the call, and the defining function, whose `locals`
  // says which names the scope holds and whose own outer scope continues the chain. A
  // function kept in the scope it closes over is a reference cycle, freed with the run.
  const std::shared_ptr<Scope> outer_scope;
  const Value outer_function;
};

enum class Flow : std::uint8_t { on, break_, continue_, return_ };

}  // namespace

std::string function_name(const Value& function) { return function.as<FunctionObject>().def->name; }

struct Frame {
  Scope* locals = nullptr;  // null at module level
  const std::unordered_set<std::string>* local_names = nullptr;
  Value return_value;
  std::shared_ptr<Scope> shared_locals;  // what a function defined in this call closes over
  Value function;                        // the function this call runs (None at module level)
};

struct Interpreter::Impl {
  Interpreter& in;
  Scope globals;
  // Exceptions being handled, innermost last: what a bare `raise` raises again.
  std::vector<Value> handling;
  Frame* frame = nullptr;
  std::vector<std::unique_ptr<ast::Module>> modules;

  explicit Impl(Interpreter& in) : in(in) {}

  ResourceTracker& tracker() { return in.tracker(); }

  // ---- names

  Result<Value> load(const std::string& name, int line) {
    (void)line;
    if (frame->locals && frame->local_names->contains(name)) {
      auto it = frame->locals->find(name);
      if (it == frame->locals->end())
        return raise(Exc::UnboundLocalError,
                     fmt::format("cannot access local variable '{}' where it is not associated with a value", name));
      return it->second;
    }
    if (frame->function.is(Kind::function)) {
      for (const auto* fn = &frame->function.as<FunctionObject>(); fn->outer_scope;
           fn = &fn->outer_function.as<FunctionObject>()) {
        const auto& outer = fn->outer_function.as<FunctionObject>();
        if (!outer.locals.contains(name)) continue;
        auto it = fn->outer_scope->find(name);
        if (it == fn->outer_scope->end())
          return raise(Exc::NameError, fmt::format(
                                           "cannot access free variable '{}' where it is not associated with a value "
                                           "in enclosing scope",
                                           name));
        return it->second;
      }
    }
    if (auto it = globals.find(name); it != globals.end()) return it->second;
    if (const Value* builtin = find_builtin(name)) return *builtin;
    tracker().pause();
    auto looked_up = in.host().lookup(name);
    tracker().resume();
    auto answer = OW_TRY(std::move(looked_up));
    if (!answer) return raise(Exc::NameError, fmt::format("name '{}' is not defined", name));
    globals[name] = *answer;
    return *answer;
  }

  // The scope of the enclosing call that holds `name`, for a `nonlocal` declaration.
  Scope* enclosing_scope(const std::string& name) {
    if (!frame->function.is(Kind::function)) return nullptr;
    const auto& self = frame->function.as<FunctionObject>();
    if (!self.nonlocals.contains(name)) return nullptr;
    for (const auto* fn = &self; fn->outer_scope; fn = &fn->outer_function.as<FunctionObject>())
      if (fn->outer_function.as<FunctionObject>().locals.contains(name)) return fn->outer_scope.get();
    return nullptr;
  }

  void store(const std::string& name, Value value) {
    if (frame->locals && frame->local_names->contains(name)) {
      (*frame->locals)[name] = std::move(value);
    } else if (Scope* outer = enclosing_scope(name)) {
      (*outer)[name] = std::move(value);
    } else {
      globals[name] = std::move(value);
    }
  }

  void forget(const std::string& name) {
    if (frame->locals && frame->local_names->contains(name)) {
      frame->locals->erase(name);
    } else {
      globals.erase(name);
    }
  }

  // ---- assignment

  Status assign(const Expr& target, Value value) {
    switch (target.kind) {
      case ExprKind::name:
        store(target.name, std::move(value));
        return {};
      case ExprKind::subscript: {
        Value container = OW_TRY(eval(*target.a));
        Value index = OW_TRY(eval(*target.b));
        return set_item(container, index, std::move(value));
      }
      case ExprKind::attribute: {
        Value object = OW_TRY(eval(*target.a));
        return raise(Exc::AttributeError,
                     fmt::format("'{}' object attribute '{}' is read-only", type_name(object), target.name));
      }
      case ExprKind::tuple:
      case ExprKind::list: {
        if (!value.is(Kind::list) && !value.is(Kind::tuple) && !value.is(Kind::str) && !value.is(Kind::dict) &&
            !value.is(Kind::range) && !value.is(Kind::iterator) && !is_set_like(value) &&
            !value.is(Kind::dict_view) && !value.is(Kind::bytes))
          return raise(Exc::TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        auto items = OW_TRY(iterate(value, tracker()));
        std::size_t star = target.items.size();
        for (std::size_t i = 0; i < target.items.size(); ++i)
          if (target.items[i]->kind == ExprKind::starred) star = i;
        if (star < target.items.size()) {
          // `a, *b, c = v`: the starred target takes what the others leave, as a list.
          const std::size_t fixed = target.items.size() - 1;
          if (items.size() < fixed)
            return raise(Exc::ValueError, fmt::format("not enough values to unpack (expected at least {}, got {})",
                                                      fixed, items.size()));
          const std::size_t rest = items.size() - fixed;
          for (std::size_t i = 0; i < star; ++i) OW_TRY(assign(*target.items[i], std::move(items[i])));
          std::vector<Value> middle(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(star)),
                                    std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(star + rest)));
          OW_TRY(assign(*target.items[star]->a, make_list(std::move(middle))));
          for (std::size_t i = star + 1; i < target.items.size(); ++i)
            OW_TRY(assign(*target.items[i], std::move(items[i - 1 + rest])));
          return {};
        }
        if (items.size() < target.items.size())
          return raise(Exc::ValueError, fmt::format("not enough values to unpack (expected {}, got {})",
                                                    target.items.size(), items.size()));
        if (items.size() > target.items.size())
          return raise(Exc::ValueError, fmt::format("too many values to unpack (expected {})", target.items.size()));
        for (std::size_t i = 0; i < items.size(); ++i) OW_TRY(assign(*target.items[i], std::move(items[i])));
        return {};
      }
      default: return raise(Exc::SyntaxError, "cannot assign to expression");
    }
  }

  // `items[a:b] = v` replaces the run with v's items, growing or shrinking the list; with a step
  // other than 1 the counts must match. `v` is taken whole first, so `a[:] = a` and `a[::-1] = a`
  // read the old items.
  Status set_slice(std::vector<Value>& items, const SliceObject& slice, const Value& value) {
    auto bounds = OW_TRY(slice_bounds(slice, static_cast<std::int64_t>(items.size())));
    if (!value.is(Kind::list) && !value.is(Kind::tuple) && !value.is(Kind::str) && !value.is(Kind::dict) &&
        !value.is(Kind::range) && !value.is(Kind::iterator) && !is_set_like(value) &&
            !value.is(Kind::dict_view) && !value.is(Kind::bytes))
      return raise(Exc::TypeError, bounds.step == 1 ? "can only assign an iterable" : "must assign iterable to extended slice");
    auto replacement = OW_TRY(iterate(value, tracker()));
    if (bounds.step == 1) {
      auto start = static_cast<std::size_t>(bounds.start);
      auto stop = static_cast<std::size_t>(std::max(bounds.start, bounds.stop));
      if (replacement.size() > stop - start) OW_TRY(grow(items, replacement.size() - (stop - start)));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(stop));
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(replacement.begin()),
                   std::make_move_iterator(replacement.end()));
      return {};
    }
    if (static_cast<std::int64_t>(replacement.size()) != bounds.count)
      return raise(Exc::ValueError, fmt::format("attempt to assign sequence of size {} to extended slice of size {}",
                                                replacement.size(), bounds.count));
    for (std::int64_t k = 0; k < bounds.count; ++k)
      items[static_cast<std::size_t>(bounds.start + k * bounds.step)] = std::move(replacement[static_cast<std::size_t>(k)]);
    return {};
  }

  Status set_item(const Value& container, const Value& index, Value value) {
    if (container.is(Kind::list)) {
      auto& items = container.as<ListObject>().items;
      if (index.is(Kind::slice)) return set_slice(items, index.as<SliceObject>(), value);
      if (!index.is_int_like())
        return raise(Exc::TypeError, "list indices must be integers or slices, not " + type_name(index));
      std::int64_t i = OW_TRY(index_of(index));
      auto size = static_cast<std::int64_t>(items.size());
      if (i < 0) i += size;
      if (i < 0 || i >= size) return raise(Exc::IndexError, "list assignment index out of range");
      items[static_cast<std::size_t>(i)] = std::move(value);
      return {};
    }
    if (container.is(Kind::dict)) {
      auto& d = container.as<DictObject>();
      if (!d.find(index)) OW_TRY(grow(d.entries, 1));
      d.set(index, std::move(value));
      return {};
    }
    return raise(Exc::TypeError, "'" + type_name(container) + "' object does not support item assignment");
  }

  Status del(const Expr& target) {
    if (target.kind == ExprKind::name) {
      bool local = frame->locals && frame->local_names->contains(target.name);
      bool bound = local ? frame->locals->contains(target.name) : globals.contains(target.name);
      if (!bound) return raise(Exc::NameError, fmt::format("name '{}' is not defined", target.name));
      forget(target.name);
      return {};
    }
    Value container = OW_TRY(eval(*target.a));
    Value index = OW_TRY(eval(*target.b));
    if (container.is(Kind::list)) {
      auto& items = container.as<ListObject>().items;
      auto size = static_cast<std::int64_t>(items.size());
      if (index.is(Kind::slice)) {
        // The slice's positions as subscripting clamps them, then one compacting pass.
        const auto& slice = index.as<SliceObject>();
        std::int64_t step = slice.step.is_none() ? 1 : OW_TRY(index_of(slice.step));
        if (step == 0) return raise(Exc::ValueError, "slice step cannot be zero");
        auto bound = [&](const Value& v, std::int64_t fallback) -> Result<std::int64_t> {
          if (v.is_none()) return fallback;
          std::int64_t x = OW_TRY(index_of(v));
          if (x < 0) x += size;
          if (step > 0) return std::clamp<std::int64_t>(x, 0, size);
          return std::clamp<std::int64_t>(x, -1, size - 1);
        };
        std::int64_t lo = OW_TRY(bound(slice.lower, step > 0 ? 0 : size - 1));
        std::int64_t hi = OW_TRY(bound(slice.upper, step > 0 ? size : -1));
        std::vector<bool> drop(items.size(), false);
        for (std::int64_t k = lo; step > 0 ? k < hi : k > hi; k += step) drop[static_cast<std::size_t>(k)] = true;
        std::size_t w = 0;
        for (std::size_t k = 0; k < items.size(); ++k)
          if (!drop[k]) items[w++] = std::move(items[k]);
        items.resize(w);
        return {};
      }
      if (!index.is_int_like())
        return raise(Exc::TypeError, "list indices must be integers or slices, not " + type_name(index));
      std::int64_t i = OW_TRY(index_of(index));
      if (i < 0) i += size;
      if (i < 0 || i >= size) return raise(Exc::IndexError, "list assignment index out of range");
      items.erase(items.begin() + i);
      return {};
    }
    if (container.is(Kind::dict)) {
      OW_TRY(check_hashable(index));
      auto& d = container.as<DictObject>();
      auto at = d.find(index);
      if (!at) return raise_value(make_exception(exception_type(Exc::KeyError), {index}));
      d.entries.erase(d.entries.begin() + static_cast<std::ptrdiff_t>(*at));
      d.changed();
      return {};
    }
    return raise(Exc::TypeError, "'" + type_name(container) + "' object doesn't support item deletion");
  }

  template <class Vector>
  Status grow(Vector& items, std::size_t extra) {
    return grow_storage(tracker(), items, extra);
  }

  // ---- expressions

  Result<Value> eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::constant: return e.constant;
      case ExprKind::name: return load(e.name, e.line);
      case ExprKind::list:
      case ExprKind::set:
      case ExprKind::tuple: {
        std::vector<Value> items;
        items.reserve(e.items.size());
        for (const auto& item : e.items) {
          if (item->kind != ExprKind::starred) {
            items.push_back(OW_TRY(eval(*item)));
            continue;
          }
          Value spread = OW_TRY(eval(*item->a));
          auto spread_items = OW_TRY(iterate(spread, tracker()));
          OW_TRY(grow(items, spread_items.size()));
          for (auto& v : spread_items) items.push_back(std::move(v));
        }
        if (e.kind == ExprKind::set) return make_set(Kind::set, std::move(items), tracker());
        return e.kind == ExprKind::list ? make_list(std::move(items)) : make_tuple(std::move(items));
      }
      case ExprKind::dict: {
        auto* d = new DictObject();
        Value result(d);
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
          if (e.items[i]->kind == ExprKind::starred) {
            Value spread = OW_TRY(eval(*e.items[i]->a));
            if (!spread.is(Kind::dict))
              return raise(Exc::TypeError, "'" + type_name(spread) + "' object is not a mapping");
            for (const auto& [key, value] : spread.as<DictObject>().entries) d->set(key, value);
            continue;
          }
          Value key = OW_TRY(eval(*e.items[i]));
          Value value = OW_TRY(eval(*e.items[i + 1]));
          OW_TRY(check_hashable(key));
          d->set(std::move(key), std::move(value));
        }
        return result;
      }
      case ExprKind::unary: {
        Value v = OW_TRY(eval(*e.a));
        return unary(e.op, v);
      }
      case ExprKind::binary: {
        Value a = OW_TRY(eval(*e.a));
        Value b = OW_TRY(eval(*e.b));
        return binary(e.op, a, b, tracker());
      }
      case ExprKind::boolean: {
        Value v;
        for (const auto& item : e.items) {
          v = OW_TRY(eval(*item));
          if (truthy(v) == (e.op == Op::or_)) return v;
        }
        return v;
      }
      case ExprKind::compare: {
        Value left = OW_TRY(eval(*e.items[0]));
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value right = OW_TRY(eval(*e.items[i + 1]));
          bool holds = OW_TRY(compare(e.ops[i], left, right));
          if (!holds) return Value::from_bool(false);
          left = std::move(right);
        }
        return Value::from_bool(true);
      }
      case ExprKind::call: return eval_call(e);
      case ExprKind::comprehension: {
        Value first = OW_TRY(eval(*e.a));
        Value fn = OW_TRY(make_function(e.function));
        return call_function(fn.as<FunctionObject>(), std::span<const Value>(&first, 1), Kwargs{});
      }
      case ExprKind::comprehension_loop: {
        Value out = e.name == "dict"  ? Value(new DictObject())
                    : e.name == "set" ? Value(new SetObject(Kind::set))
                                      : make_list({});
        OW_TRY(comprehend(e, 0, out));
        return out;
      }
      case ExprKind::fstring: {
        std::string out;
        for (const auto& item : e.items) {
          if (item->kind == ExprKind::constant) {
            out += item->constant.as<StrObject>().text();
            continue;
          }
          Value v = OW_TRY(eval(*item->a));
          if (item->name == "r" || item->name == "a") v = make_str(repr(v));
          if (item->name == "s") v = make_str(str(v));
          std::string spec;
          if (item->b) spec = OW_TRY(eval(*item->b)).as<StrObject>().text();
          out += OW_TRY(format_value(v, spec));
          OW_TRY(tracker().check());
        }
        return make_str(std::move(out));
      }
      case ExprKind::formatted: return raise(Exc::SyntaxError, "unknown expression");
      case ExprKind::lambda: return make_function(e.function);
      case ExprKind::walrus: {
        Value value = OW_TRY(eval(*e.a));
        store(e.name, value);
        return value;
      }
      case ExprKind::starred: return raise(Exc::SyntaxError, "can't use starred expression here");
      case ExprKind::attribute: {
        Value object = OW_TRY(eval(*e.a));
        return attribute(object, e.name);
      }
      case ExprKind::subscript: {
        Value container = OW_TRY(eval(*e.a));
        Value index = OW_TRY(eval(*e.b));
        if (container.is(Kind::dict)) OW_TRY(check_hashable(index));
        return subscript(container, index);
      }
      case ExprKind::slice: {
        Value lower, upper, step;
        if (e.a) lower = OW_TRY(eval(*e.a));
        if (e.b) upper = OW_TRY(eval(*e.b));
        if (e.c) step = OW_TRY(eval(*e.c));
        return Value(new SliceObject(std::move(lower), std::move(upper), std::move(step)));
      }
      case ExprKind::conditional: {
        Value test = OW_TRY(eval(*e.b));
        return eval(truthy(test) ? *e.a : *e.c);
      }
    }
    return raise(Exc::SyntaxError, "unknown expression");
  }


  Result<bool> compare(Op op, const Value& a, const Value& b) {
    switch (op) {
      case Op::eq: return a.identical(b) || equal(a, b);
      case Op::ne: return !(a.identical(b) || equal(a, b));
      case Op::is: return a.identical(b) || (a.is_none() && b.is_none());
      case Op::is_not: return !(a.identical(b) || (a.is_none() && b.is_none()));
      case Op::in: {
        if (b.is(Kind::dict)) OW_TRY(check_hashable(a));
        return contains(b, a);
      }
      case Op::not_in: {
        bool r = OW_TRY(contains(b, a));
        return !r;
      }
      default: {
        Value r = OW_TRY(binary(op, a, b, tracker()));
        return truthy(r);
      }
    }
  }

  Result<Value> attribute(const Value& object, const std::string& name) {
    if (object.is(Kind::module)) {
      if (const Value* v = object.as<ModuleObject>().find(name)) return *v;
      return raise(Exc::AttributeError,
                   fmt::format("module '{}' has no attribute '{}'", object.as<ModuleObject>().name, name));
    }
    if (object.is(Kind::exception) && name == "args") return make_tuple(object.as<ExceptionObject>().args());
    if (object.is(Kind::type) && name == "__name__") return make_str(object.as<TypeObject>().name());
    if (object.is(Kind::builtin_function) && name == "__name__") {
      // A class's own name, without its module's ("re.Match" is "Match").
      const std::string& full = object.as<BuiltinFunction>().name;
      return make_str(object.as<BuiltinFunction>().is_class ? full.substr(full.rfind('.') + 1) : full);
    }
    if (object.is(Kind::host_function) && name == "__name__") return make_str(object.as<HostFunction>().name);
    if (object.is(Kind::host_function) && name == "__doc__") {
      const auto& doc = object.as<HostFunction>().docstring;
      return doc ? make_str(*doc) : Value();
    }
    if (object.is(Kind::re_pattern) || object.is(Kind::re_match))
      if (auto value = re_attribute(object, name)) return std::move(*value);
    if (const BuiltinFunction* method = find_method(object.kind(), name)) return Value(new BoundMethod(object, *method));
    return raise(Exc::AttributeError, fmt::format("'{}' object has no attribute '{}'", type_name(object), name));
  }

  Result<Value> eval_call(const Expr& e) {
    Value callee = OW_TRY(eval(*e.a));
    std::size_t positional = e.items.size() - e.keywords.size();
    std::vector<Value> args;
    args.reserve(positional);
    for (std::size_t i = 0; i < positional; ++i) {
      const Expr& item = *e.items[i];
      if (item.kind != ExprKind::starred) {
        args.push_back(OW_TRY(eval(item)));
        continue;
      }
      Value spread = OW_TRY(eval(*item.a));
      if (!spread.is(Kind::list) && !spread.is(Kind::tuple) && !spread.is(Kind::str) && !spread.is(Kind::dict) &&
          !spread.is(Kind::range) && !spread.is(Kind::iterator) && !is_set_like(spread) &&
          !spread.is(Kind::dict_view) && !spread.is(Kind::bytes))
        return raise(Exc::TypeError, fmt::format("{} argument after * must be an iterable, not {}",
                                                 callee_label(callee), type_name(spread)));
      auto items = OW_TRY(iterate(spread, tracker()));
      OW_TRY(grow(args, items.size()));
      for (auto& v : items) args.push_back(std::move(v));
    }
    Kwargs kwargs;
    auto add = [&](std::string name, Value value) -> Status {
      for (const auto& kv : kwargs)
        if (kv.first == name)
          return raise(Exc::TypeError,
                       fmt::format("{} got multiple values for keyword argument '{}'", callee_label(callee), name));
      kwargs.emplace_back(std::move(name), std::move(value));
      return {};
    };
    for (std::size_t i = 0; i < e.keywords.size(); ++i) {
      const Expr& item = *e.items[positional + i];
      if (e.keywords[i] != "**") {
        OW_TRY(add(e.keywords[i], OW_TRY(eval(item))));
        continue;
      }
      Value spread = OW_TRY(eval(*item.a));
      if (!spread.is(Kind::dict))
        return raise(Exc::TypeError, fmt::format("{} argument after ** must be a mapping, not {}",
                                                 callee_label(callee), type_name(spread)));
      for (const auto& [key, value] : spread.as<DictObject>().entries) {
        if (!key.is(Kind::str)) return raise(Exc::TypeError, "keywords must be strings");
        OW_TRY(add(key.as<StrObject>().text(), value));
      }
    }
    return call(callee, args, kwargs);
  }

  // How CPython names a callee in argument errors: "f()", "print()", "str.join()".
  static std::string callee_label(const Value& callee) {
    if (callee.is(Kind::function)) return function_name(callee) + "()";
    if (callee.is(Kind::builtin_function)) return callee.as<BuiltinFunction>().name + "()";
    if (callee.is(Kind::host_function)) return callee.as<HostFunction>().name + "()";
    return type_name(callee) + " object";
  }

  Result<Value> call(const Value& callee, std::span<const Value> args, const Kwargs& kwargs) {
    OW_TRY(tracker().check());
    switch (callee.kind()) {
      case Kind::builtin_function: return callee.as<BuiltinFunction>().fn(in, args, kwargs);
      case Kind::bound_method: {
        const auto& bound = callee.as<BoundMethod>();
        std::vector<Value> all;
        all.reserve(args.size() + 1);
        all.push_back(bound.self);
        all.insert(all.end(), args.begin(), args.end());
        return bound.method.fn(in, all, kwargs);
      }
      case Kind::type: {
        if (!kwargs.empty())
          return raise(Exc::TypeError, callee.as<TypeObject>().name() + "() takes no keyword arguments");
        return make_exception(callee.as<TypeObject>(), std::vector<Value>(args.begin(), args.end()));
      }
      case Kind::host_function:
        return in.call_host(HostCall{callee.as<HostFunction>().name, std::vector<Value>(args.begin(), args.end()),
                                     kwargs, false});
      case Kind::function: return call_function(callee.as<FunctionObject>(), args, kwargs);
      default: return raise(Exc::TypeError, "'" + type_name(callee) + "' object is not callable");
    }
  }

  Status comprehend(const Expr& e, std::size_t level, const Value& out) {
    const ast::ComprehensionFor& clause = e.fors[level];
    Value iterable = OW_TRY(eval(*clause.iter));
    auto items = OW_TRY(iterate(iterable, tracker()));
    for (auto& item : items) {
      OW_TRY(tracker().check());
      OW_TRY(assign(*clause.target, std::move(item)));
      bool keep = true;
      for (const auto& condition : clause.conditions) {
        if (!truthy(OW_TRY(eval(*condition)))) {
          keep = false;
          break;
        }
      }
      if (!keep) continue;
      if (level + 1 < e.fors.size()) {
        OW_TRY(comprehend(e, level + 1, out));
      } else if (e.b) {
        Value key = OW_TRY(eval(*e.a));
        Value value = OW_TRY(eval(*e.b));
        OW_TRY(check_hashable(key));
        auto& dict = out.as<DictObject>();
        if (!dict.find(key)) OW_TRY(grow(dict.entries, 1));
        dict.set(std::move(key), std::move(value));
      } else if (out.is(Kind::set)) {
        Value element = OW_TRY(eval(*e.a));
        OW_TRY(check_hashable(element));
        auto& set = out.as<SetObject>();
        if (!set.find(element)) {
          OW_TRY(grow(set.items, 1));
          set.items.push_back(std::move(element));
        }
      } else {
        Value element = OW_TRY(eval(*e.a));
        // Checked before it grows, so that a runaway comprehension meets MemoryError.
        OW_TRY(grow(out.as<ListObject>().items, 1));
        out.as<ListObject>().items.push_back(std::move(element));
      }
    }
    return {};
  }

  Result<Value> make_function(const std::shared_ptr<ast::FunctionDef>& def) {
    std::vector<Value> defaults;
    for (const auto& d : def->defaults) defaults.push_back(OW_TRY(eval(*d)));
    std::vector<std::optional<Value>> kw_defaults;
    for (const auto& d : def->kw_defaults) {
      if (d) {
        kw_defaults.emplace_back(OW_TRY(eval(*d)));
      } else {
        kw_defaults.emplace_back();
      }
    }
    return Value(new FunctionObject(def, std::move(defaults), std::move(kw_defaults), frame->shared_locals,
                                    frame->function));
  }

  Result<Value> call_function(const FunctionObject& fn, std::span<const Value> args, const Kwargs& kwargs) {
    const auto& def = *fn.def;
    const auto& params = def.params;
    const std::size_t npos = params.size() - def.kwonly;
    if (args.size() > npos && def.varargs.empty()) {
      std::string given = fmt::format("{} {} given", args.size(), args.size() == 1 ? "was" : "were");
      std::string takes = fn.defaults.empty() ? std::to_string(npos)
                                              : fmt::format("from {} to {}", npos - fn.defaults.size(), npos);
      return raise(Exc::TypeError, fmt::format("{}() takes {} positional argument{} but {}", def.name, takes,
                                               npos == 1 && fn.defaults.empty() ? "" : "s", given));
    }
    auto shared_locals = std::make_shared<Scope>();
    Scope& locals = *shared_locals;
    const std::size_t bound = std::min(args.size(), npos);
    for (std::size_t i = 0; i < bound; ++i) locals[params[i]] = args[i];
    if (!def.varargs.empty())
      locals[def.varargs] = make_tuple(std::vector<Value>(args.begin() + static_cast<std::ptrdiff_t>(bound), args.end()));
    DictObject* extra = nullptr;
    if (!def.varkw.empty()) {
      extra = new DictObject();
      locals[def.varkw] = Value(extra);
    }
    for (const auto& [name, value] : kwargs) {
      if (std::find(params.begin(), params.end(), name) == params.end()) {
        if (!extra)
          return raise(Exc::TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", def.name, name));
        extra->set(make_str(name), value);
        continue;
      }
      if (locals.contains(name))
        return raise(Exc::TypeError, fmt::format("{}() got multiple values for argument '{}'", def.name, name));
      locals[name] = value;
    }
    std::size_t first_default = npos - fn.defaults.size();
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < npos; ++i) {
      if (locals.contains(params[i])) continue;
      if (i >= first_default) {
        locals[params[i]] = fn.defaults[i - first_default];
      } else {
        missing.push_back("'" + params[i] + "'");
      }
    }
    auto missing_text = [&](const char* kind) {
      std::string names;
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) names += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
        names += missing[i];
      }
      return fmt::format("{}() missing {} required {} argument{}: {}", def.name, missing.size(), kind,
                         missing.size() == 1 ? "" : "s", names);
    };
    if (!missing.empty()) return raise(Exc::TypeError, missing_text("positional"));
    for (std::size_t k = 0; k < def.kwonly; ++k) {
      const std::string& name = params[npos + k];
      if (locals.contains(name)) continue;
      if (fn.kw_defaults[k]) {
        locals[name] = *fn.kw_defaults[k];
      } else {
        missing.push_back("'" + name + "'");
      }
    }
    if (!missing.empty()) return raise(Exc::TypeError, missing_text("keyword-only"));
    OW_TRY(tracker().enter_call());
    CallDepth depth(tracker());
    Frame callee_frame{&locals, &fn.locals, {}, std::move(shared_locals), Value(const_cast<FunctionObject*>(&fn))};
    Frame* caller = frame;
    frame = &callee_frame;
    auto flow = exec_block(def.body);
    frame = caller;
    if (!flow) return std::unexpected(std::move(flow.error()));
    return std::move(callee_frame.return_value);
  }

  // ---- statements

  Result<Flow> exec_block(const ast::Block& block) {
    for (const auto& s : block) {
      Flow flow = OW_TRY(exec(*s));
      if (flow != Flow::on) return flow;
    }
    return Flow::on;
  }

  Result<Flow> exec(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::expr: OW_TRY(eval(*s.value)); return Flow::on;
      case StmtKind::assign: {
        Value value = OW_TRY(eval(*s.value));
        for (const auto& target : s.targets) OW_TRY(assign(*target, value));
        return Flow::on;
      }
      case StmtKind::augassign: return exec_augassign(s);
      case StmtKind::if_: {
        Value test = OW_TRY(eval(*s.value));
        return exec_block(truthy(test) ? s.body : s.orelse);
      }
      case StmtKind::while_: {
        while (true) {
          OW_TRY(tracker().check());
          Value test = OW_TRY(eval(*s.value));
          if (!truthy(test)) return exec_block(s.orelse);
          Flow flow = OW_TRY(exec_block(s.body));
          if (flow == Flow::break_) return Flow::on;
          if (flow == Flow::return_) return flow;
        }
      }
      case StmtKind::for_: return exec_for(s);
      case StmtKind::break_: return Flow::break_;
      case StmtKind::continue_: return Flow::continue_;
      case StmtKind::pass:
      case StmtKind::global:
      case StmtKind::nonlocal: return Flow::on;
      case StmtKind::try_: return exec_try(s);
      case StmtKind::raise: return exec_raise(s);
      case StmtKind::return_: {
        frame->return_value = s.value ? OW_TRY(eval(*s.value)) : Value();
        return Flow::return_;
      }
      case StmtKind::def: {
        store(s.function->name, OW_TRY(make_function(s.function)));
        return Flow::on;
      }
      case StmtKind::import: {
        const Value* module = find_module(s.name);
        if (!module) return raise(Exc::ModuleNotFoundError, fmt::format("No module named '{}'", s.name));
        store(s.alias, *module);
        return Flow::on;
      }
      case StmtKind::import_from: {
        const Value* module = find_module(s.name);
        if (!module) return raise(Exc::ModuleNotFoundError, fmt::format("No module named '{}'", s.name));
        const auto& attributes = module->as<ModuleObject>().attributes;
        for (std::size_t i = 0; i < s.names.size(); ++i) {
          auto it = std::find_if(attributes.begin(), attributes.end(),
                                 [&](const auto& kv) { return kv.first == s.names[i]; });
          if (it == attributes.end())
            return raise(Exc::ImportError, fmt::format("cannot import name '{}' from '{}' (unknown location)",
                                                       s.names[i], s.name));
          store(s.aliases[i], it->second);
        }
        return Flow::on;
      }
      case StmtKind::del:
        for (const auto& target : s.targets) OW_TRY(del(*target));
        return Flow::on;
      case StmtKind::assert_: {
        Value test = OW_TRY(eval(*s.value));
        if (truthy(test)) return Flow::on;
        if (!s.message) return raise_bare(Exc::AssertionError);
        Value message = OW_TRY(eval(*s.message));
        return raise_value(make_exception(exception_type(Exc::AssertionError), {message}));
      }
    }
    return Flow::on;
  }

  Result<Flow> exec_augassign(const Stmt& s) {
    const Expr& target = *s.targets[0];
    if (target.kind == ExprKind::name) {
      Value current = OW_TRY(load(target.name, target.line));
      Value operand = OW_TRY(eval(*s.value));
      // `+=` on a list extends it in place, as the same list may be reached by other names.
      if (s.op == Op::add && current.is(Kind::list)) {
        OW_TRY(extend_in_place(current, operand));
        return Flow::on;
      }
      Value result = OW_TRY(binary(s.op, current, operand, tracker()));
      store(target.name, std::move(result));
      return Flow::on;
    }
    if (target.kind == ExprKind::subscript) {
      Value container = OW_TRY(eval(*target.a));
      Value index = OW_TRY(eval(*target.b));
      Value current = OW_TRY(subscript(container, index));
      Value operand = OW_TRY(eval(*s.value));
      if (s.op == Op::add && current.is(Kind::list)) {
        OW_TRY(extend_in_place(current, operand));
        return Flow::on;
      }
      Value result = OW_TRY(binary(s.op, current, operand, tracker()));
      OW_TRY(set_item(container, index, std::move(result)));
      return Flow::on;
    }
    Value object = OW_TRY(eval(*target.a));
    return raise(Exc::AttributeError, fmt::format("'{}' object attribute '{}' is read-only", type_name(object), target.name));
  }

  Status extend_in_place(const Value& list, const Value& operand) {
    auto items = OW_TRY(iterate(operand, tracker()));
    auto& target = list.as<ListObject>().items;
    OW_TRY(grow(target, items.size()));
    target.insert(target.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return {};
  }

  Result<Flow> exec_for(const Stmt& s) {
    Value iterable = OW_TRY(eval(*s.value));
    const Expr& target = *s.targets[0];
    auto body = [&](Value item) -> Result<Flow> {
      OW_TRY(tracker().check());
      OW_TRY(assign(target, std::move(item)));
      return exec_block(s.body);
    };
    // Lists are walked by index, so that items appended inside the loop are visited (as in
    // Python); ranges are never materialised.
    if (iterable.is(Kind::list)) {
      const auto& items = iterable.as<ListObject>().items;
      for (std::size_t i = 0; i < items.size(); ++i) {
        Flow flow = OW_TRY(body(items[i]));
        if (flow == Flow::break_) return Flow::on;
        if (flow == Flow::return_) return flow;
      }
    } else if (iterable.is(Kind::range)) {
      const auto& r = iterable.as<RangeObject>();
      std::int64_t n = r.size();
      for (std::int64_t k = 0; k < n; ++k) {
        Flow flow = OW_TRY(body(Value::from_int(r.start + k * r.step)));
        if (flow == Flow::break_) return Flow::on;
        if (flow == Flow::return_) return flow;
      }
    } else if (iterable.is(Kind::iterator)) {
      // Step by step: a loop left by `break` leaves the rest to a later next().
      auto& it = iterable.as<IteratorObject>();
      while (auto item = it.next()) {
        Flow flow = OW_TRY(body(std::move(*item)));
        if (flow == Flow::break_) return Flow::on;
        if (flow == Flow::return_) return flow;
      }
    } else {
      auto items = OW_TRY(iterate(iterable, tracker()));
      const DictObject* dict = iterable.is(Kind::dict)        ? &iterable.as<DictObject>()
                               : iterable.is(Kind::dict_view) ? &iterable.as<DictView>().target()
                                                              : nullptr;
      std::size_t size = dict ? dict->entries.size() : 0;
      for (auto& item : items) {
        Flow flow = OW_TRY(body(std::move(item)));
        if (flow == Flow::break_) return Flow::on;
        if (flow == Flow::return_) return flow;
        if (dict && dict->entries.size() != size)
          return raise(Exc::RuntimeError, "dictionary changed size during iteration");
      }
    }
    return exec_block(s.orelse);
  }

  Result<bool> handler_matches(const ast::Handler& h, const Value& exception) {
    if (!h.type) return true;
    Value type = OW_TRY(eval(*h.type));
    auto matches = [&](const Value& t) -> Result<bool> {
      if (!t.is(Kind::type))
        return raise(Exc::TypeError, "catching classes that do not inherit from BaseException is not allowed");
      return exception.as<ExceptionObject>().type().is_subtype_of(t.as<TypeObject>());
    };
    if (type.is(Kind::tuple)) {
      for (const auto& t : type.as<TupleObject>().items)
        if (OW_TRY(matches(t))) return true;
      return false;
    }
    return matches(type);
  }

  Result<Flow> exec_try(const Stmt& s) {
    Result<Flow> outcome = exec_block(s.body);
    if (!outcome) {
      // Only a Python exception is handled; an abandoned or stopping script runs nothing more,
      // not even its `finally`.
      if (outcome.error().kind != UnwindKind::exception) return outcome;
      Value exception = outcome.error().exception;
      for (const auto& h : s.handlers) {
        auto matched = handler_matches(h, exception);
        if (!matched) {
          outcome = std::unexpected(std::move(matched.error()));
          break;
        }
        if (!*matched) continue;
        if (!h.name.empty()) store(h.name, exception);
        handling.push_back(exception);
        outcome = exec_block(h.body);
        handling.pop_back();
        if (!h.name.empty()) forget(h.name);
        break;
      }
    } else if (*outcome == Flow::on) {
      outcome = exec_block(s.orelse);
    }
    if (s.finalbody.empty()) return outcome;
    if (!outcome && outcome.error().kind != UnwindKind::exception) return outcome;
    Value saved_return = frame->return_value;
    Flow final_flow = OW_TRY(exec_block(s.finalbody));
    if (final_flow != Flow::on) return final_flow;
    frame->return_value = std::move(saved_return);
    return outcome;
  }

  Result<Flow> exec_raise(const Stmt& s) {
    if (!s.value) {
      if (handling.empty()) return raise(Exc::RuntimeError, "No active exception to reraise");
      return raise_value(handling.back());
    }
    Value v = OW_TRY(eval(*s.value));
    if (s.message) OW_TRY(eval(*s.message));
    if (v.is(Kind::type)) return raise_value(make_exception(v.as<TypeObject>(), {}));
    if (v.is(Kind::exception)) return raise_value(std::move(v));
    return raise(Exc::TypeError, "exceptions must derive from BaseException");
  }

  Result<Value> run(std::string_view code, std::vector<std::pair<std::string, Value>> inputs) {
    for (auto& [name, value] : inputs) globals[name] = std::move(value);
    auto parsed = parse(code);
    if (!parsed) {
      const auto& p = parsed.error();
      return raise_syntax_error(p.indentation ? Exc::IndentationError : Exc::SyntaxError, p.message, in.script_name(),
                                p.line);
    }
    modules.push_back(std::make_unique<ast::Module>(std::move(*parsed)));
    const ast::Block& body = modules.back()->body;
    Frame top;
    frame = &top;
    Value result;
    for (std::size_t i = 0; i < body.size(); ++i) {
      const Stmt& s = *body[i];
      if (i + 1 == body.size() && s.kind == StmtKind::expr) {
        result = OW_TRY(eval(*s.value));
      } else {
        OW_TRY(exec(s));
      }
    }
    return result;
  }
};

Interpreter::Interpreter(std::string script_name, ResourceTracker& tracker, Host& host, PrintCollector& out)
    : impl_(std::make_unique<Impl>(*this)), script_name_(std::move(script_name)), tracker_(tracker), host_(host),
      out_(out) {}

Interpreter::~Interpreter() = default;

Result<Value> Interpreter::run(std::string_view code, std::vector<std::pair<std::string, Value>> globals) {
  tracker_.mark_stack(__builtin_frame_address(0));
  tracker_.start();
  auto result = impl_->run(code, std::move(globals));
  tracker_.pause();
  return result;
}

Result<Value> Interpreter::call(const Value& callee, std::span<const Value> args, const Kwargs& kwargs) {
  return impl_->call(callee, args, kwargs);
}

Result<Value> Interpreter::call_host(HostCall call) {
  tracker_.pause();
  auto result = host_.call(std::move(call));
  tracker_.resume();
  return result;
}

Result<std::optional<Value>> Interpreter::system_call(SystemCall call) {
  tracker_.pause();
  auto result = host_.system(std::move(call));
  tracker_.resume();
  return result;
}

}  // namespace ow::tool_flow::interp
