// A C plugin guest with a `pre_tool_use` hook that allows every tool call and a tool `spin`
// that says so on stderr and never returns: once a spin is cancelled, its hook must not keep
// the session's other tools from running.
#include <stdint.h>
#include <stdio.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);

EXPORT("ostrawind_hook_pre_tool_use") int32_t pre_tool_use(void) {
  static const char answer[] = "{\"outcome\":\"allow\"}";
  uint64_t n = sizeof answer - 1;
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)answer[i]);
  output_set(at, n);
  return 0;
}

EXPORT("spin") int32_t spin(void) {
  fprintf(stderr, "guarded spin started\n");
  volatile uint64_t x = 0;
  for (;;) x = x + 1;
  return 0;
}
