// A C plugin guest that answers the post-clear hook: it adds "cleared {clear_count}" as context,
// the count read from the event's input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_length") uint64_t input_length(void);
KERNEL("input_load_u8") uint32_t input_load_u8(uint64_t);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);

static char buffer[4096];

static void read_input(void) {
  uint64_t n = input_length();
  if (n > sizeof buffer - 1) n = sizeof buffer - 1;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = (char)input_load_u8(i);
  buffer[n] = 0;
}

static void output(const char* text, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)text[i]);
  output_set(at, n);
}

EXPORT("ostrawind_hook_post_clear") int32_t post_clear(void) {
  read_input();
  const char* key = strstr(buffer, "\"clear_count\":");
  long count = key ? strtol(key + strlen("\"clear_count\":"), 0, 10) : -1;
  char reply[128];
  int n = snprintf(reply, sizeof reply, "{\"outcome\":\"allow\",\"additional_context\":\"cleared %ld\"}", count);
  output(reply, (uint64_t)n);
  return 0;
}
