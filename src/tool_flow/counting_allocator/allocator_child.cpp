// The counting allocator's test scenarios, one per process (counting_allocator_test.cpp runs
// them). Reports go out with write(2) from stack buffers, so that reporting allocates nothing.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tool_flow/counting_allocator/counting_allocator.hpp"

namespace {

namespace ca = ow::tool_flow::counting_allocator;

void say(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

void report(std::string_view label) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, ca::used_bytes());
  (void)ec;
  say(label);
  say(" ");
  say(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  say("\n");
}

// Keeps the compiler from eliding a new and delete pair it can see whole.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

struct alignas(64) Aligned {
  char bytes[100];
};

int exact_budget() {
  ca::switch_on();
  ca::set_budget(1000);
  char* full = new char[1000];
  escape(full);
  report("used");
  char* over = new char[1];
  escape(over);
  say("not stopped\n");
  delete[] over;
  delete[] full;
  return 0;
}

int before_counting() {
  char* early = new char[1 << 20];
  escape(early);
  ca::switch_on();
  report("on");
  char* counted = new char[100];
  escape(counted);
  report("counted");
  delete[] early;
  report("early freed");
  delete[] counted;
  report("all freed");
  return 0;
}

int reallocation() {
  ca::switch_on();
  auto* block = static_cast<char*>(ca::allocate(1000, 16));
  std::memset(block, 'x', 1000);
  report("allocated");
  block = static_cast<char*>(ca::reallocate(block, 1000, 16, 400));
  report("shrunk");
  block = static_cast<char*>(ca::reallocate(block, 400, 16, 1500));
  report("grown");
  auto* aligned = static_cast<char*>(ca::reallocate(nullptr, 0, 64, 100));
  std::memset(aligned, 'y', 100);
  report("aligned");
  aligned = static_cast<char*>(ca::reallocate(aligned, 100, 64, 50));
  report("aligned shrunk");
  const bool kept = block[399] == 'x' && aligned[49] == 'y' && reinterpret_cast<std::uintptr_t>(aligned) % 64 == 0;
  say(kept ? "contents kept\n" : "contents lost\n");
  ca::release(block, 1500, 16);
  ca::release(aligned, 50, 64);
  report("released");
  return 0;
}

int every_form() {
  ca::switch_on();
  auto* numbers = new std::uint64_t[10];
  escape(numbers);
  report("array");
  delete[] numbers;
  auto* one = new Aligned;
  escape(one);
  report("aligned");
  delete one;
  auto* many = new Aligned[2];
  escape(many);
  report("aligned array");
  delete[] many;
  void* sized = ::operator new(24);
  report("sized");
  ::operator delete(sized, 24);
  void* quiet = ::operator new(8, std::nothrow);
  report("nothrow");
  ::operator delete(quiet, std::nothrow);
  {
    std::vector<std::string> strings;
    for (int i = 0; i < 100; ++i) strings.emplace_back(std::string(static_cast<std::size_t>(i) * 10, 'z'));
    escape(strings.data());
  }
  report("containers gone");
  return 0;
}

int plain_large() {
  char* large = new char[std::size_t{1} << 30];
  escape(large);
  say(ca::switch_on() ? "switched on\n" : "not a worker\n");
  delete[] large;
  say("allocated 1 GiB\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view scenario = argc > 1 ? argv[1] : "";
  if (scenario == "exact-budget") return exact_budget();
  if (scenario == "before-counting") return before_counting();
  if (scenario == "reallocation") return reallocation();
  if (scenario == "every-form") return every_form();
  if (scenario == "plain-large") return plain_large();
  say("unknown scenario\n");
  return 2;
}
