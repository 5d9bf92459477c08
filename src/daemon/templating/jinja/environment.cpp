#include "base/try.hpp"
#include "daemon/templating/jinja/environment.hpp"

#include <limits>

#include <fmt/format.h>

#include "daemon/templating/jinja/parser.hpp"

namespace ow::daemon::jinja {

namespace {

// `namespace(k=v, ...)`: a mutable attribute bag.
class NamespaceFunction final : public Callable {
 public:
  std::string_view name() const override { return "namespace"; }
  std::expected<Value, std::string> call(const CallArgs& args) const override {
    if (!args.positional.empty()) return std::unexpected(std::string("namespace() takes keyword arguments only"));
    auto data = std::make_shared<NamespaceData>();
    for (const auto& [key, value] : args.keywords) {
      bool replaced = false;
      for (auto& attr : data->attrs) {
        if (attr.first == key) {
          attr.second = std::make_shared<const Value>(value);
          replaced = true;
        }
      }
      if (!replaced) data->attrs.emplace_back(key, std::make_shared<const Value>(value));
    }
    return Value::namespace_value(std::move(data));
  }
};

using Eval = std::expected<Value, std::string>;

class Interpreter {
 public:
  Interpreter(const Environment& env, const Value::Map& overrides, const Value::Map& variables, std::string& out)
      : env_(env), overrides_(overrides), variables_(variables), out_(out) {
    scopes_.emplace_back();
  }

  std::expected<void, Error> exec(const Body& body) {
    for (const Stmt& s : body) {
      auto ok = exec(s);
      if (!ok) return ok;
    }
    return {};
  }

 private:
  static std::unexpected<Error> at(std::uint32_t line, std::string message) {
    return std::unexpected(Error{std::move(message), line});
  }

  std::expected<void, Error> exec(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Kind::Data:
        out_ += s.text;
        return {};
      case Stmt::Kind::Output: {
        auto v = eval(*s.expr);
        if (!v) return at(s.line, v.error());
        if (v->is_string()) {
          out_ += v->as_string();
          return {};
        }
        auto text = to_string(*v);
        if (!text) return at(s.line, text.error());
        out_ += *text;
        return {};
      }
      case Stmt::Kind::If:
        for (const IfBranch& branch : s.branches) {
          if (branch.test) {
            auto v = eval(*branch.test);
            if (!v) return at(branch.line, v.error());
            auto t = truth(*v);
            if (!t) return at(branch.line, t.error());
            if (!*t) continue;
          }
          return exec(branch.body);
        }
        return {};
      case Stmt::Kind::For:
        return exec_for(s);
      case Stmt::Kind::Set: {
        auto v = eval(*s.expr);
        if (!v) return at(s.line, v.error());
        assign(s.text, std::move(*v));
        return {};
      }
      case Stmt::Kind::SetAttribute: {
        Value ns = lookup(s.text);
        if (!ns.is_namespace()) return at(s.line, "cannot assign attribute on non-namespace object");
        auto v = eval(*s.expr);
        if (!v) return at(s.line, v.error());
        auto& attrs = ns.as_namespace()->attrs;
        for (auto& attr : attrs) {
          if (attr.first == s.attribute) {
            attr.second = std::make_shared<const Value>(std::move(*v));
            return {};
          }
        }
        attrs.emplace_back(s.attribute, std::make_shared<const Value>(std::move(*v)));
        return {};
      }
    }
    return {};
  }

  std::expected<void, Error> exec_for(const Stmt& s) {
    auto iterable = eval(*s.expr);
    if (!iterable) return at(s.line, iterable.error());
    auto items = iterate(*iterable);
    if (!items) return at(s.line, items.error());
    if (items->empty()) {
      scopes_.emplace_back();
      auto ok = exec(s.else_body);
      scopes_.pop_back();
      return ok;
    }
    const auto length = static_cast<std::int64_t>(items->size());
    for (std::int64_t i = 0; i < length; ++i) {
      // Each iteration starts from the enclosing scope again, as Jinja's loop frames do.
      scopes_.emplace_back();
      scopes_.back().emplace_back(s.text, (*items)[static_cast<std::size_t>(i)]);
      scopes_.back().emplace_back("loop", Value::loop(LoopState{i, length}));
      auto ok = exec(s.body);
      scopes_.pop_back();
      if (!ok) return ok;
    }
    return {};
  }

  void assign(const std::string& name, Value v) {
    Value::Map& scope = scopes_.back();
    for (auto& entry : scope) {
      if (entry.first == name) {
        entry.second = std::move(v);
        return;
      }
    }
    scope.emplace_back(name, std::move(v));
  }

  Value lookup(std::string_view name) const {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      if (const Value* v = find_in_map(*scope, name)) return *v;
    }
    if (const Value* v = find_in_map(overrides_, name)) return *v;
    if (const Value* v = find_in_map(variables_, name)) return *v;
    if (const Value* v = env_.find_global(name)) return *v;
    return Value::undefined(fmt::format("'{}' is undefined", name));
  }

  Eval eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return e.literal;
      case Expr::Kind::Name:
        return lookup(e.name);
      case Expr::Kind::List: {
        Value::List items;
        items.reserve(e.items.size());
        for (const ExprPtr& item : e.items) {
          auto v = eval(*item);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value::list(std::move(items));
      }
      case Expr::Kind::GetAttr: {
        auto subject = eval(*e.subject);
        if (!subject) return subject;
        return get_attr(*subject, e.name);
      }
      case Expr::Kind::GetItem: {
        auto subject = eval(*e.subject);
        if (!subject) return subject;
        auto key = eval(*e.other);
        if (!key) return key;
        return get_item(*subject, *key);
      }
      case Expr::Kind::Call:
        return call(e);
      case Expr::Kind::Filter: {
        auto subject = eval(*e.subject);
        if (!subject) return subject;
        std::vector<Value> args;
        for (const ExprPtr& arg : e.items) {
          auto v = eval(*arg);
          if (!v) return v;
          args.push_back(std::move(*v));
        }
        return apply_filter(e.name, *subject, args);
      }
      case Expr::Kind::Test: {
        auto subject = eval(*e.subject);
        if (!subject) return subject;
        auto t = OW_TRY(apply_test(e.name, *subject));
        return Value::boolean(t);
      }
      case Expr::Kind::Not: {
        auto v = eval(*e.subject);
        if (!v) return v;
        auto t = OW_TRY(truth(*v));
        return Value::boolean(!t);
      }
      case Expr::Kind::Neg: {
        auto v = eval(*e.subject);
        if (!v) return v;
        if (v->is_undefined()) return std::unexpected(to_string(*v).error());
        if (!v->is_number()) return std::unexpected(fmt::format("bad operand type for unary -: {}", type_name(*v)));
        if (v->as_int() == std::numeric_limits<std::int64_t>::min()) return std::unexpected(std::string("integer overflow"));
        return Value::integer(-v->as_int());
      }
      case Expr::Kind::And:
      case Expr::Kind::Or: {
        auto left = eval(*e.subject);
        if (!left) return left;
        auto t = OW_TRY(truth(*left));
        if (t == (e.kind == Expr::Kind::Or)) return left;
        return eval(*e.other);
      }
      case Expr::Kind::Compare:
        return compare_chain(e);
      case Expr::Kind::Concat: {
        std::string out;
        for (const ExprPtr& item : e.items) {
          auto v = eval(*item);
          if (!v) return v;
          auto s = OW_TRY(to_string(*v));
          out += s;
        }
        return Value::string(std::move(out));
      }
      case Expr::Kind::Add: {
        auto left = eval(*e.subject);
        if (!left) return left;
        auto right = eval(*e.other);
        if (!right) return right;
        return add(*left, *right);
      }
    }
    return std::unexpected(std::string("unknown expression"));
  }

  static Eval add(const Value& a, const Value& b) {
    if (a.is_undefined()) return std::unexpected(to_string(a).error());
    if (b.is_undefined()) return std::unexpected(to_string(b).error());
    if (a.is_number() && b.is_number()) {
      std::int64_t sum = 0;
      if (__builtin_add_overflow(a.as_int(), b.as_int(), &sum)) return std::unexpected(std::string("integer overflow"));
      return Value::integer(sum);
    }
    if (a.is_string() && b.is_string()) return Value::string(a.as_string() + b.as_string());
    if (a.is_list() && b.is_list()) {
      Value::List items = a.as_list();
      items.insert(items.end(), b.as_list().begin(), b.as_list().end());
      return Value::list(std::move(items));
    }
    return std::unexpected(fmt::format("unsupported operand types for +: {} and {}", type_name(a), type_name(b)));
  }

  Eval compare_chain(const Expr& e) {
    auto left = eval(*e.subject);
    if (!left) return left;
    for (const auto& [op, operand] : e.comparisons) {
      auto right = eval(*operand);
      if (!right) return right;
      std::expected<bool, std::string> holds;
      switch (op) {
        case CompareOp::eq: holds = equals(*left, *right); break;
        case CompareOp::ne: {
          holds = equals(*left, *right);
          if (holds) holds = !*holds;
          break;
        }
        case CompareOp::in: holds = contains(*right, *left); break;
        case CompareOp::not_in: {
          holds = contains(*right, *left);
          if (holds) holds = !*holds;
          break;
        }
        default: {
          auto c = OW_TRY(compare(*left, *right));
          holds = op == CompareOp::lt ? c < 0 : op == CompareOp::le ? c <= 0 : op == CompareOp::gt ? c > 0 : c >= 0;
        }
      }
      if (!holds) return std::unexpected(holds.error());
      if (!*holds) return Value::boolean(false);
      left = std::move(right);
    }
    return Value::boolean(true);
  }

  Eval call(const Expr& e) {
    auto callee = eval(*e.subject);
    if (!callee) return callee;
    if (callee->is_undefined()) return std::unexpected(to_string(*callee).error());
    if (!callee->is_callable()) return std::unexpected(fmt::format("a {} value is not callable", type_name(*callee)));
    CallArgs args;
    for (const ExprPtr& arg : e.items) {
      auto v = eval(*arg);
      if (!v) return v;
      args.positional.push_back(std::move(*v));
    }
    for (const auto& [key, arg] : e.keywords) {
      auto v = eval(*arg);
      if (!v) return v;
      args.keywords.emplace_back(key, std::move(*v));
    }
    return callee->as_callable().call(args);
  }

  const Environment& env_;
  const Value::Map& overrides_;
  const Value::Map& variables_;
  std::string& out_;
  std::vector<Value::Map> scopes_;
};

}  // namespace

Environment::Environment(Loader loader) : loader_(std::move(loader)) {
  globals_.emplace_back("namespace", Value::callable(std::make_shared<NamespaceFunction>()));
}

void Environment::add_global(std::string name, Value value) { globals_.emplace_back(std::move(name), std::move(value)); }

const Value* Environment::find_global(std::string_view name) const { return find_in_map(globals_, name); }

std::expected<std::shared_ptr<const Template>, Error> Environment::get_template(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = cache_.find(std::string(name));
  if (found != cache_.end()) return found->second;
  std::optional<std::string> source = loader_(name);
  if (!source) return std::unexpected(Error{fmt::format("template '{}' not found", name), 0});
  auto compiled = compile(*source);
  if (!compiled) return compiled;
  cache_.emplace(std::string(name), *compiled);
  compiles_.fetch_add(1, std::memory_order_relaxed);
  return compiled;
}

std::expected<std::string, Error> Environment::render(const Template& tpl, const Value::Map& variables) const {
  return render(tpl, {}, variables);
}

std::expected<std::string, Error> Environment::render(const Template& tpl, const Value::Map& overrides,
                                                      const Value::Map& variables) const {
  std::string out;
  Interpreter interpreter(*this, overrides, variables, out);
  OW_TRY(interpreter.exec(tpl.body));
  return out;
}

}  // namespace ow::daemon::jinja
