// The process-wide allocator of the executables: every global operator new and delete goes
// through it. Outside a tool-flow worker it forwards to the system allocator after one test.
// In a worker (OSTRAWIND_TOOL_FLOW_WORKER present when the first allocation is made) every block
// carries a 16-byte header with its requested size, so each release returns exactly what was
// charged; once counting is switched on, live bytes are counted and the process stops with
// status 65 when they pass the budget.
//
// Defined in counting_allocator.cpp, which is linked as an object into each executable that
// needs it (never from an archive, where a replacement operator new is dropped when nothing
// else references its object).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ow::tool_flow::counting_allocator {

inline constexpr std::uint64_t kDefaultMemoryLimit = 67108864;

// True in a worker process: blocks carry headers and counting can be switched on.
bool is_worker_process();

// At the worker's start: the budget's zero point is what is live now, the budget 64 MiB, and
// counting is on from here. False (and nothing changes) outside a worker process.
bool switch_on();
// A new budget above what is live now; counting stays on.
void set_budget(std::uint64_t max_memory_bytes);

// Live bytes above the baseline, 0 when fewer are live.
std::uint64_t used_bytes();
std::uint64_t memory_limit();

// The allocator's operations, for callers that want reallocation (operator new has none).
// `alignment` is at least 1 and a power of two; a null result of allocate passes through.
void* allocate(std::size_t size, std::size_t alignment);
void* allocate_zeroed(std::size_t size, std::size_t alignment);
void release(void* block, std::size_t size, std::size_t alignment);
// Never null: a failed reallocation stops the process.
void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);

}  // namespace ow::tool_flow::counting_allocator
