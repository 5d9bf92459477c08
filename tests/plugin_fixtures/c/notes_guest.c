// A C plugin guest with tools: `lookup` answers its input as the envelope's data, `reply`
// returns its input as it is, `sized` returns as many bytes as its input names, `spin` says so on
// stderr and never returns, `fail` reports an error and `counter` counts its calls in a guest
// variable, answering the count as the envelope's data.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_length") uint64_t input_length(void);
KERNEL("input_load_u8") uint32_t input_load_u8(uint64_t);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("load_u8") uint32_t load_u8(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("store_u64") void store_u64(uint64_t, uint64_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);
KERNEL("error_set") void error_set(uint64_t);
KERNEL("var_get") uint64_t var_get(uint64_t);
KERNEL("var_set") void var_set(uint64_t, uint64_t);

static char buffer[8192];

static uint64_t to_block(const char* bytes, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)bytes[i]);
  return at;
}

static uint64_t read_input(void) {
  uint64_t n = input_length();
  if (n > sizeof buffer - 1) n = sizeof buffer - 1;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = (char)input_load_u8(i);
  buffer[n] = 0;
  return n;
}

static void output(const char* bytes, uint64_t n) { output_set(to_block(bytes, n), n); }

EXPORT("lookup") int32_t lookup(void) {
  static char reply[sizeof buffer + 32];
  uint64_t n = read_input();
  int len = snprintf(reply, sizeof reply, "{\"ok\":true,\"data\":%s}", buffer);
  (void)n;
  output(reply, (uint64_t)len);
  return 0;
}

EXPORT("reply") int32_t reply(void) {
  uint64_t n = read_input();
  output(buffer, n);
  return 0;
}

EXPORT("sized") int32_t sized(void) {
  read_input();
  uint64_t n = strtoull(buffer, 0, 10);
  uint64_t at = kalloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) store_u64(at + i, 0x6161616161616161ULL);
  for (; i < n; ++i) store_u8(at + i, 'a');
  output_set(at, n);
  return 0;
}

EXPORT("spin") int32_t spin(void) {
  fprintf(stderr, "spin started\n");
  volatile uint64_t x = 0;
  for (;;) x = x + 1;
  return 0;
}

EXPORT("fail") int32_t fail(void) {
  error_set(to_block("guest refused the input", 23));
  return 1;
}

EXPORT("counter") int32_t counter(void) {
  uint64_t key = to_block("count", 5);
  char text[32] = {0};
  uint64_t at = var_get(key);
  uint64_t len = at ? klength(at) : 0;
  if (len > sizeof text - 1) len = sizeof text - 1;
  for (uint64_t i = 0; i < len; ++i) text[i] = (char)load_u8(at + i);
  int count = atoi(text) + 1;
  len = (uint64_t)snprintf(text, sizeof text, "%d", count);
  var_set(key, to_block(text, len));
  char reply[64];
  int n = snprintf(reply, sizeof reply, "{\"ok\":true,\"data\":%d}", count);
  output(reply, (uint64_t)n);
  return 0;
}
