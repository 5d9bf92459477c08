// A C plugin guest that serves HTTP: at initialization it registers the declaration held in its
// configuration entry "register" (twice when "repeat" is set) and answers "reply" or version 1.
// `register_now` registers its input later and echoes the host's answer.
#include <stdint.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define USER(n) __attribute__((import_module("extism:host/user"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_length") uint64_t input_length(void);
KERNEL("input_load_u8") uint32_t input_load_u8(uint64_t);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("load_u8") uint32_t load_u8(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);
KERNEL("config_get") uint64_t config_get(uint64_t);
USER("ostrawind_plugin_register_http") uint64_t register_http(uint64_t);

static char buffer[65536];

static uint64_t to_block(const char* bytes, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)bytes[i]);
  return at;
}

static uint64_t config(const char* key) { return config_get(to_block(key, strlen(key))); }

static void output_block(uint64_t at) { output_set(at, at ? klength(at) : 0); }

EXPORT("ostrawind_plugin_init") int32_t init(void) {
  uint64_t request = config("register");
  if (request) {
    register_http(request);
    if (config("repeat")) register_http(request);
  }
  uint64_t reply = config("reply");
  if (reply) {
    output_block(reply);
  } else {
    const char* one = "{\"version\":1}";
    output_set(to_block(one, strlen(one)), strlen(one));
  }
  return 0;
}

EXPORT("register_now") int32_t register_now(void) {
  uint64_t n = input_length();
  if (n > sizeof buffer) n = sizeof buffer;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = (char)input_load_u8(i);
  output_block(register_http(to_block(buffer, n)));
  return 0;
}

EXPORT("get_item") int32_t get_item(void) {
  const char* body = "{\"version\":1,\"status\":200,\"media_type\":\"application/json\",\"headers\":{},\"body\":{}}";
  output_set(to_block(body, strlen(body)), strlen(body));
  return 0;
}
