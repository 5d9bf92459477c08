// A C plugin guest with one hook export: it takes two seconds over every finished tool call.
#include <stdint.h>
#include <time.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);

// Waiting on the clock: the host gives no sleep.
EXPORT("ostrawind_hook_post_tool_use") int32_t post_tool_use(void) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 2000);
  static const char answer[] = "{\"outcome\":\"acknowledged\"}";
  uint64_t n = sizeof answer - 1;
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)answer[i]);
  output_set(at, n);
  return 0;
}
