// A C plugin guest on the Extism kernel: echoes its input, reads a configuration entry, counts
// calls in a variable, writes to stderr and fails on request.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_length") uint64_t input_length(void);
KERNEL("input_load_u8") uint32_t input_load_u8(uint64_t);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("load_u8") uint32_t load_u8(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);
KERNEL("error_set") void error_set(uint64_t);
KERNEL("config_get") uint64_t config_get(uint64_t);
KERNEL("var_get") uint64_t var_get(uint64_t);
KERNEL("var_set") void var_set(uint64_t, uint64_t);

static char buffer[4096];

static uint64_t to_block(const char* bytes, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)bytes[i]);
  return at;
}

static uint64_t from_block(uint64_t at, char* out, uint64_t cap) {
  uint64_t n = at ? klength(at) : 0;
  if (n > cap) n = cap;
  for (uint64_t i = 0; i < n; ++i) out[i] = (char)load_u8(at + i);
  return n;
}

static uint64_t read_input(void) {
  uint64_t n = input_length();
  if (n > sizeof buffer - 1) n = sizeof buffer - 1;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = (char)input_load_u8(i);
  buffer[n] = 0;
  return n;
}

static void output(const char* bytes, uint64_t n) { output_set(to_block(bytes, n), n); }

EXPORT("echo") int32_t echo(void) {
  uint64_t n = read_input();
  output(buffer, n);
  return 0;
}

// The value of the configuration entry named by the input, or "(none)".
EXPORT("config") int32_t config(void) {
  uint64_t n = read_input();
  uint64_t value = config_get(to_block(buffer, n));
  if (!value) {
    output("(none)", 6);
    return 0;
  }
  char text[1024];
  uint64_t len = from_block(value, text, sizeof text);
  output(text, len);
  return 0;
}

EXPORT("counter") int32_t counter(void) {
  uint64_t key = to_block("count", 5);
  char text[32] = {0};
  uint64_t len = from_block(var_get(key), text, sizeof text - 1);
  text[len] = 0;
  int count = 0;
  sscanf(text, "%d", &count);
  count += 1;
  len = (uint64_t)snprintf(text, sizeof text, "%d", count);
  var_set(key, to_block(text, len));
  output(text, len);
  return 0;
}

EXPORT("shout") int32_t shout(void) {
  read_input();
  fprintf(stderr, "guest says %s\n", buffer);
  return 0;
}

EXPORT("fail") int32_t fail(void) {
  error_set(to_block("guest refused the input", 23));
  return 1;
}
