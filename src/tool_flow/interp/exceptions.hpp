// Types and exceptions: the exception classes a script can raise, catch and receive from its
// host, with CPython's hierarchy, and exception objects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_flow/interp/result.hpp"
#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

class TypeObject final : public Object {
 public:
  // `module` is empty for the built-in classes; bases are in resolution order.
  TypeObject(std::string name, std::string module, std::vector<const TypeObject*> bases);

  const std::string& name() const { return name_; }
  const std::string& module() const { return module_; }
  // "ValueError", "json.JSONDecodeError".
  std::string qualified_name() const;
  bool is_subtype_of(const TypeObject& other) const;
  std::span<const TypeObject* const> bases() const { return bases_; }

 private:
  std::string name_;
  std::string module_;
  std::vector<const TypeObject*> bases_;
};

// The exception classes, built once for the process.
enum class Exc : std::uint8_t {
  BaseException,
  SystemExit,
  KeyboardInterrupt,
  Exception,
  ArithmeticError,
  OverflowError,
  ZeroDivisionError,
  AssertionError,
  AttributeError,
  FrozenInstanceError,
  ImportError,
  ModuleNotFoundError,
  LookupError,
  IndexError,
  KeyError,
  MemoryError,
  NameError,
  UnboundLocalError,
  OSError,
  FileNotFoundError,
  FileExistsError,
  IsADirectoryError,
  NotADirectoryError,
  PermissionError,
  TimeoutError,
  UnsupportedOperation,
  RuntimeError,
  NotImplementedError,
  RecursionError,
  StopIteration,
  SyntaxError,
  IndentationError,
  TypeError,
  ValueError,
  UnicodeError,
  UnicodeDecodeError,
  UnicodeEncodeError,
  JSONDecodeError,
  PatternError,
  count,
};

const TypeObject& exception_type(Exc exc);
// Every exception class, in the order of Exc.
std::span<const TypeObject* const> all_exception_types();
// By the name a host sends: a built-in name ("ValueError") or a qualified one
// ("json.JSONDecodeError"); none for any other name.
const TypeObject* exception_type_by_name(std::string_view name);

class ExceptionObject final : public Object {
 public:
  ExceptionObject(const TypeObject& type, std::vector<Value> args)
      : Object(Kind::exception), type_(&type), args_(std::move(args)) {}

  const TypeObject& type() const { return *type_; }
  const std::vector<Value>& args() const { return args_; }
  bool is_instance_of(Exc exc) const { return type_->is_subtype_of(exception_type(exc)); }

  // A syntax error's place: shown by str() as "{message} ({file}, line {line})".
  std::optional<std::string> file;
  int line = 0;

 private:
  const TypeObject* type_;
  std::vector<Value> args_;
};

Value make_exception(const TypeObject& type, std::vector<Value> args);
Value make_exception(Exc exc, std::string message);
// Raised with one string argument, as CPython's own errors are.
std::unexpected<Unwinding> raise(Exc exc, std::string message);
// Raised with no argument (str() of it is empty).
std::unexpected<Unwinding> raise_bare(Exc exc);
std::unexpected<Unwinding> raise_syntax_error(Exc exc, std::string message, std::string file, int line);

}  // namespace ow::tool_flow::interp
