// Named OS threads with a chosen stack size. Linux keeps 15 bytes of a thread name; the full
// name is kept here for logs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ow::rt {

inline constexpr std::size_t kDefaultStackSize = 8u << 20;

class Thread {
 public:
  Thread() = default;
  // Throws std::system_error when the thread cannot be created.
  Thread(std::string name, std::move_only_function<void()> body,
         std::size_t stack_size = kDefaultStackSize);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  // Joins a thread that was neither joined nor detached.
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// The full name given to the calling thread by Thread, or empty.
const std::string& current_thread_name();

}  // namespace ow::rt
