#include "tool_flow/interp/exceptions.hpp"

#include <array>
#include <string>
#include <utility>

#include "tool_flow/interp/objects.hpp"

namespace ow::tool_flow::interp {

TypeObject::TypeObject(std::string name, std::string module, std::vector<const TypeObject*> bases)
    : Object(Kind::type), name_(std::move(name)), module_(std::move(module)), bases_(std::move(bases)) {
  make_immortal();
}

std::string TypeObject::qualified_name() const { return module_.empty() ? name_ : module_ + "." + name_; }

bool TypeObject::is_subtype_of(const TypeObject& other) const {
  if (this == &other) return true;
  for (const TypeObject* base : bases_)
    if (base == &other) return true;
  return false;
}

namespace {

struct ClassSpec {
  Exc exc;
  const char* name;
  const char* module;
  Exc parent;  // the class itself for the root
};

// CPython's hierarchy of the classes a script meets.
constexpr ClassSpec kClasses[] = {
    {Exc::BaseException, "BaseException", "", Exc::BaseException},
    {Exc::SystemExit, "SystemExit", "", Exc::BaseException},
    {Exc::KeyboardInterrupt, "KeyboardInterrupt", "", Exc::BaseException},
    {Exc::Exception, "Exception", "", Exc::BaseException},
    {Exc::ArithmeticError, "ArithmeticError", "", Exc::Exception},
    {Exc::OverflowError, "OverflowError", "", Exc::ArithmeticError},
    {Exc::ZeroDivisionError, "ZeroDivisionError", "", Exc::ArithmeticError},
    {Exc::AssertionError, "AssertionError", "", Exc::Exception},
    {Exc::AttributeError, "AttributeError", "", Exc::Exception},
    {Exc::FrozenInstanceError, "FrozenInstanceError", "", Exc::AttributeError},
    {Exc::ImportError, "ImportError", "", Exc::Exception},
    {Exc::ModuleNotFoundError, "ModuleNotFoundError", "", Exc::ImportError},
    {Exc::LookupError, "LookupError", "", Exc::Exception},
    {Exc::IndexError, "IndexError", "", Exc::LookupError},
    {Exc::KeyError, "KeyError", "", Exc::LookupError},
    {Exc::MemoryError, "MemoryError", "", Exc::Exception},
    {Exc::NameError, "NameError", "", Exc::Exception},
    {Exc::UnboundLocalError, "UnboundLocalError", "", Exc::NameError},
    {Exc::OSError, "OSError", "", Exc::Exception},
    {Exc::FileNotFoundError, "FileNotFoundError", "", Exc::OSError},
    {Exc::FileExistsError, "FileExistsError", "", Exc::OSError},
    {Exc::IsADirectoryError, "IsADirectoryError", "", Exc::OSError},
    {Exc::NotADirectoryError, "NotADirectoryError", "", Exc::OSError},
    {Exc::PermissionError, "PermissionError", "", Exc::OSError},
    {Exc::TimeoutError, "TimeoutError", "", Exc::OSError},
    {Exc::UnsupportedOperation, "UnsupportedOperation", "io", Exc::OSError},
    {Exc::RuntimeError, "RuntimeError", "", Exc::Exception},
    {Exc::NotImplementedError, "NotImplementedError", "", Exc::RuntimeError},
    {Exc::RecursionError, "RecursionError", "", Exc::RuntimeError},
    {Exc::StopIteration, "StopIteration", "", Exc::Exception},
    {Exc::SyntaxError, "SyntaxError", "", Exc::Exception},
    {Exc::IndentationError, "IndentationError", "", Exc::SyntaxError},
    {Exc::TypeError, "TypeError", "", Exc::Exception},
    {Exc::ValueError, "ValueError", "", Exc::Exception},
    {Exc::UnicodeError, "UnicodeError", "", Exc::ValueError},
    {Exc::UnicodeDecodeError, "UnicodeDecodeError", "", Exc::UnicodeError},
    {Exc::UnicodeEncodeError, "UnicodeEncodeError", "", Exc::UnicodeError},
    {Exc::JSONDecodeError, "JSONDecodeError", "json", Exc::ValueError},
    {Exc::PatternError, "PatternError", "re", Exc::Exception},
};
static_assert(std::size(kClasses) == static_cast<std::size_t>(Exc::count));

struct Registry {
  std::array<const TypeObject*, static_cast<std::size_t>(Exc::count)> types{};
  Registry() {
    for (const auto& spec : kClasses) {
      std::vector<const TypeObject*> bases;
      if (spec.parent != spec.exc) {
        const TypeObject* parent = types[static_cast<std::size_t>(spec.parent)];
        bases.push_back(parent);
        bases.insert(bases.end(), parent->bases().begin(), parent->bases().end());
      }
      // Built once per process and never freed, like the classes of any interpreter.
      types[static_cast<std::size_t>(spec.exc)] = new TypeObject(spec.name, spec.module, std::move(bases));
    }
  }
};

const Registry& registry() {
  static const Registry* r = new Registry();
  return *r;
}

}  // namespace

const TypeObject& exception_type(Exc exc) { return *registry().types[static_cast<std::size_t>(exc)]; }

std::span<const TypeObject* const> all_exception_types() { return registry().types; }

const TypeObject* exception_type_by_name(std::string_view name) {
  for (const TypeObject* type : registry().types)
    if (type->qualified_name() == name) return type;
  return nullptr;
}

Value make_exception(const TypeObject& type, std::vector<Value> args) {
  return Value(new ExceptionObject(type, std::move(args)));
}

Value make_exception(Exc exc, std::string message) {
  return make_exception(exception_type(exc), {make_str(std::move(message))});
}

std::unexpected<Unwinding> raise(Exc exc, std::string message) { return raise_value(make_exception(exc, std::move(message))); }

std::unexpected<Unwinding> raise_bare(Exc exc) { return raise_value(make_exception(exception_type(exc), {})); }

std::unexpected<Unwinding> raise_syntax_error(Exc exc, std::string message, std::string file, int line) {
  Value e = make_exception(exc, std::move(message));
  e.as<ExceptionObject>().file = std::move(file);
  e.as<ExceptionObject>().line = line;
  return raise_value(std::move(e));
}

}  // namespace ow::tool_flow::interp
