// The engine on wabt's interpreter. This unit is compiled as C++17: wabt's inline interpreter
// header does not compile as C++20. Starting a call under our own budget needs three private
// members of `Thread` (pushing the arguments and the first frame, popping the results) and its
// frame vector (reserved for the call depth, emptied after a trap); they are reached through
// explicit instantiation, which may name private members.
#include "extensions/wasm/wasm_engine.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace ow::extensions::wasm {
namespace {

namespace wi = wabt::interp;

template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reached(Tag) { return Member; }
};

struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type reached(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type reached(PopValuesTag);
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type reached(PushCallTag);
};
struct FramesTag {
  using type = std::vector<wi::Frame> wi::Thread::*;
  friend type reached(FramesTag);
};
struct ValuesTag {
  using type = std::vector<wi::Value> wi::Thread::*;
  friend type reached(ValuesTag);
};

template struct Reach<PushValuesTag, &wi::Thread::PushValues>;
template struct Reach<PopValuesTag, &wi::Thread::PopValues>;
template struct Reach<PushCallTag, &wi::Thread::PushCall>;
template struct Reach<FramesTag, &wi::Thread::frames_>;
template struct Reach<ValuesTag, &wi::Thread::values_>;

// The interpreter's default proposals: the post-MVP features toolchains emit by default.
wabt::Features engine_features() { return wabt::Features{}; }

ValType to_ours(wabt::Type type) {
  switch (type) {
    case wabt::Type::I64: return ValType::i64;
    case wabt::Type::F32: return ValType::f32;
    case wabt::Type::F64: return ValType::f64;
    default: return ValType::i32;
  }
}

wabt::Type to_wabt(ValType type) {
  switch (type) {
    case ValType::i64: return wabt::Type::I64;
    case ValType::f32: return wabt::Type::F32;
    case ValType::f64: return wabt::Type::F64;
    case ValType::i32: break;
  }
  return wabt::Type::I32;
}

bool supported(const wi::ValueTypes& types) {
  return std::all_of(types.begin(), types.end(), [](wabt::Type t) {
    return t == wabt::Type::I32 || t == wabt::Type::I64 || t == wabt::Type::F32 ||
           t == wabt::Type::F64;
  });
}

Signature signature_of(const wi::FuncType& type) {
  Signature out;
  for (auto t : type.params) out.params.push_back(to_ours(t));
  for (auto t : type.results) out.results.push_back(to_ours(t));
  return out;
}

wi::Value to_wabt_value(const Value& v) {
  switch (v.type) {
    case ValType::i32: return wi::Value::Make(static_cast<wi::u32>(v.bits));
    case ValType::i64: return wi::Value::Make(static_cast<wi::u64>(v.bits));
    case ValType::f32: {
      wi::Value out = wi::Value::Make(static_cast<wi::u32>(v.bits));
      return out;
    }
    case ValType::f64: return wi::Value::Make(static_cast<wi::u64>(v.bits));
  }
  return wi::Value::Make(static_cast<wi::u32>(0));
}

Value to_our_value(wabt::Type type, const wi::Value& v) {
  // f32 and f64 share the storage of i32 and i64, so the bits read back unchanged.
  switch (type) {
    case wabt::Type::I64:
    case wabt::Type::F64: return Value{to_ours(type), v.Get<wi::u64>()};
    default: return Value{to_ours(type), v.Get<wi::u32>()};
  }
}

std::string format_errors(const wabt::Errors& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.message;
  }
  return out.empty() ? std::string("invalid module") : out;
}

class WabtMemory final : public GuestMemory {
 public:
  explicit WabtMemory(wi::Memory* memory) : memory_(memory) {}
  std::uint64_t size() const override { return memory_ ? memory_->ByteSize() : 0; }
  bool read(std::uint64_t offset, void* out, std::uint64_t length) const override {
    if (!in_range(offset, length)) return false;
    if (length) std::memcpy(out, memory_->UnsafeData() + offset, length);
    return true;
  }
  bool write(std::uint64_t offset, const void* data, std::uint64_t length) override {
    if (!in_range(offset, length)) return false;
    if (length) std::memcpy(memory_->UnsafeData() + offset, data, length);
    return true;
  }

 private:
  bool in_range(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t total = size();
    return offset <= total && length <= total - offset;
  }
  wi::Memory* memory_;
};

}  // namespace

class CompiledModule {
 public:
  wi::ModuleDesc desc;
  Limits limits;
};

namespace {

class WabtInstance final : public Instance {
 public:
  explicit WabtInstance(std::shared_ptr<const CompiledModule> module)
      : module_(std::move(module)), store_(engine_features()) {}

  std::string instantiate(const ImportResolver& resolver) {
    for (const auto& mem : module_->desc.memories) {
      if (mem.type.limits.initial > module_->limits.max_pages) {
        return "memory minimum of " + std::to_string(mem.type.limits.initial) +
               " pages is above the limit of " + std::to_string(module_->limits.max_pages) + " pages";
      }
    }
    wi::ModuleDesc desc = module_->desc;
    for (auto& mem : desc.memories) {
      auto& limits = mem.type.limits;
      if (!limits.has_max || limits.max > module_->limits.max_pages) {
        limits.max = module_->limits.max_pages;
        limits.has_max = true;
      }
    }
    wi::RefVec imports;
    for (const auto& import : desc.imports) {
      const auto& type = import.type;
      const std::string where = type.module + "." + type.name;
      auto* func_type = wabt::dyn_cast<wi::FuncType>(type.type.get());
      if (!func_type) return "unsupported import " + where + ": only functions can be imported";
      if (!supported(func_type->params) || !supported(func_type->results)) {
        return "unsupported import " + where + ": unsupported value type";
      }
      const Signature signature = signature_of(*func_type);
      std::optional<HostFunction> host = resolver(type.module, type.name, signature);
      if (!host) return "unknown import: " + where;
      if (!(host->signature == signature)) return "incompatible import type for " + where;
      imports.push_back(bind(std::move(*host), *func_type).ref());
    }
    module_ref_ = wi::Module::New(store_, std::move(desc));
    wi::Trap::Ptr trap;
    instance_ = wi::Instance::Instantiate(store_, module_ref_.ref(), imports, &trap);
    if (!instance_) return trap ? trap->message() : std::string("instantiation failed");
    if (!instance_->memories().empty()) {
      memory_ = store_.UnsafeGet<wi::Memory>(instance_->memories()[0]).get();
    }
    guest_memory_ = std::make_unique<WabtMemory>(memory_);
    return {};
  }

  bool export_exists(const std::string& name) const override { return find_export(name) != nullptr; }

  std::optional<Signature> export_signature(const std::string& name) const override {
    const wi::ExportType* ex = find_export(name);
    if (!ex) return std::nullopt;
    auto* ft = wabt::dyn_cast<wi::FuncType>(ex->type.get());
    if (!ft) return std::nullopt;
    return signature_of(*ft);
  }

  CallOutcome call(const std::string& name, const std::vector<Value>& params) override {
    std::lock_guard<std::mutex> lock(call_mutex_);
    CallOutcome outcome = run(name, params);
    // Cleared after the call, so a cancel raised just before it started still ended it.
    cancel_->clear();
    return outcome;
  }

  std::shared_ptr<CancelHandle> cancel_handle() const override { return cancel_; }

  std::uint64_t memory_pages() const override { return memory_ ? memory_->PageSize() : 0; }

 private:
  const wi::ExportType* find_export(const std::string& name) const {
    if (!module_ref_) return nullptr;
    for (const auto& ex : module_ref_->export_types()) {
      if (ex.name == name && ex.type->kind == wabt::ExternalKind::Func) return &ex;
    }
    return nullptr;
  }

  wi::Func::Ptr find_func(const std::string& name) {
    const auto& types = module_ref_->export_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i].name == name && types[i].type->kind == wabt::ExternalKind::Func) {
        return store_.UnsafeGet<wi::Func>(instance_->exports()[i]);
      }
    }
    return {};
  }

  wi::HostFunc::Ptr bind(HostFunction host, const wi::FuncType& type) {
    auto body = std::make_shared<HostFunction>(std::move(host));
    return wi::HostFunc::New(
        store_, type,
        [this, body](wi::Thread&, const wi::Values& params, wi::Values& results,
                     wi::Trap::Ptr* out_trap) -> wabt::Result {
          std::vector<Value> ours;
          ours.reserve(params.size());
          for (std::size_t i = 0; i < params.size(); ++i) {
            ours.push_back(to_our_value(to_wabt(body->signature.params[i]), params[i]));
          }
          std::vector<Value> out(body->signature.results.size());
          for (std::size_t i = 0; i < out.size(); ++i) out[i].type = body->signature.results[i];
          HostCall call{ours, out, guest_memory_.get()};
          std::optional<HostTrap> trap = body->body(call);
          if (trap) {
            if (trap->exit_code) exit_code_ = trap->exit_code;
            *out_trap = wi::Trap::New(store_, trap->message);
            return wabt::Result::Error;
          }
          for (std::size_t i = 0; i < out.size() && i < results.size(); ++i) {
            results[i] = to_wabt_value(out[i]);
          }
          return wabt::Result::Ok;
        });
  }

  CallOutcome run(const std::string& name, const std::vector<Value>& params) {
    CallOutcome outcome;
    wi::Func::Ptr func = find_func(name);
    if (!func) {
      outcome.kind = CallOutcome::Kind::trapped;
      outcome.message = "export not found: " + name;
      return outcome;
    }
    const wi::FuncType& type = func->type();
    if (params.size() != type.params.size()) {
      outcome.kind = CallOutcome::Kind::trapped;
      outcome.message = "wrong number of arguments for " + name;
      return outcome;
    }
    wi::Values args;
    for (const auto& p : params) args.push_back(to_wabt_value(p));
    exit_code_.reset();

    auto* defined = wabt::dyn_cast<wi::DefinedFunc>(func.get());
    wi::Trap::Ptr trap;
    if (!defined) {
      // A host function re-exported: nothing to meter.
      wi::Values results;
      if (wabt::Failed(func->Call(store_, args, results, &trap))) return trapped(trap);
      collect(type, results, outcome);
      return outcome;
    }

    wi::Thread thread(store_);
    auto& frames = thread.*reached(FramesTag{});
    frames.reserve(module_->limits.call_depth + 1);
    (thread.*reached(PushValuesTag{}))(type.params, args);
    wi::RunResult result = (thread.*reached(PushCallTag{}))(*defined, &trap);
    std::uint64_t fuel = module_->limits.fuel;
    const std::uint64_t slice = std::max<std::uint32_t>(module_->limits.slice, 1);
    while (result == wi::RunResult::Ok) {
      if (cancel_->raised()) {
        outcome.kind = CallOutcome::Kind::cancelled;
        outcome.message = "plugin call cancelled";
        return outcome;
      }
      if (fuel == 0) {
        outcome.kind = CallOutcome::Kind::fuel_exhausted;
        outcome.message = "all fuel consumed by WebAssembly";
        return outcome;
      }
      const std::uint64_t step = std::min(fuel, slice);
      result = thread.Run(static_cast<int>(step), &trap);
      fuel -= step;
    }
    if (result != wi::RunResult::Return) return trapped(trap);
    wi::Values results;
    (thread.*reached(PopValuesTag{}))(type.results, &results);
    collect(type, results, outcome);
    return outcome;
  }

  CallOutcome trapped(const wi::Trap::Ptr& trap) {
    CallOutcome outcome;
    if (exit_code_) {
      outcome.kind = CallOutcome::Kind::exited;
      outcome.exit_code = *exit_code_;
    } else {
      outcome.kind = CallOutcome::Kind::trapped;
    }
    outcome.message = trap ? trap->message() : std::string("trap");
    return outcome;
  }

  static void collect(const wi::FuncType& type, const wi::Values& results, CallOutcome& outcome) {
    for (std::size_t i = 0; i < results.size() && i < type.results.size(); ++i) {
      outcome.results.push_back(to_our_value(type.results[i], results[i]));
    }
  }

  std::shared_ptr<const CompiledModule> module_;
  wi::Store store_;
  wi::Module::Ptr module_ref_;
  wi::Instance::Ptr instance_;
  wi::Memory* memory_ = nullptr;
  std::unique_ptr<WabtMemory> guest_memory_;
  std::shared_ptr<CancelHandle> cancel_ = std::make_shared<CancelHandle>();
  std::optional<int> exit_code_;
  std::mutex call_mutex_;
};

}  // namespace

CompileResult compile(const std::uint8_t* bytes, std::size_t size, const Limits& limits) {
  CompileResult out;
  auto module = std::make_shared<CompiledModule>();
  module->limits = limits;
  wabt::Errors errors;
  wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("plugin.wasm", bytes, size, options, &errors, &module->desc))) {
    out.error = format_errors(errors);
    return out;
  }
  out.module = std::move(module);
  return out;
}

InstantiateResult instantiate(const std::shared_ptr<const CompiledModule>& module,
                              const ImportResolver& resolver) {
  InstantiateResult out;
  if (!module) {
    out.error = "no compiled module";
    return out;
  }
  auto instance = std::make_unique<WabtInstance>(module);
  std::string error = instance->instantiate(resolver);
  if (!error.empty()) {
    out.error = std::move(error);
    return out;
  }
  out.instance = std::move(instance);
  return out;
}

std::vector<std::pair<std::string, std::string>> imports_of(const CompiledModule& module) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& import : module.desc.imports) out.emplace_back(import.type.module, import.type.name);
  return out;
}

bool interpreter_internals_ok() {
  wi::Store store(engine_features());
  wi::Thread thread(store);
  auto& frames = thread.*reached(FramesTag{});
  auto& values = thread.*reached(ValuesTag{});
  if (!frames.empty() || !values.empty()) return false;
  frames.reserve(5001);
  if (frames.capacity() < 5001) return false;
  const wi::ValueTypes types{wabt::Type::I32, wabt::Type::I64};
  (thread.*reached(PushValuesTag{}))(types, wi::Values{wi::Value::Make(wi::u32{7}), wi::Value::Make(wi::u64{9})});
  if (values.size() != 2) return false;
  wi::Values back;
  (thread.*reached(PopValuesTag{}))(types, &back);
  return values.empty() && back.size() == 2 && back[0].Get<wi::u32>() == 7 && back[1].Get<wi::u64>() == 9;
}

}  // namespace ow::extensions::wasm
