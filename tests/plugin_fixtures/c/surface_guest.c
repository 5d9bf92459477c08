// A C plugin guest that serves an HTML page and a JSON document over HTTP and publishes
// surfaces: at initialization it declares GET /panel (text/html) and GET /data
// (application/json); its tool `publish` forwards its input, unchanged, to the surface host
// function and returns the host's answer.
#include <stdint.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define USER(n) __attribute__((import_module("extism:host/user"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_offset") uint64_t input_offset(void);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);
USER("ostrawind_plugin_register_http") uint64_t register_http(uint64_t);
USER("ostrawind_plugin_publish_surface") uint64_t publish_surface(uint64_t);

static const char kDeclaration[] =
    "{\"version\":1,\"document\":{\"operations\":["
    "{\"method\":\"GET\",\"path\":\"/panel\",\"callback\":\"get_panel\",\"operationId\":\"getPanel\","
    "\"summary\":\"Panel\",\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},\"headers\":{\"type\":\"object\"}},"
    "\"responses\":{\"200\":{\"text/html\":{\"schema\":{}}}}},"
    "{\"method\":\"GET\",\"path\":\"/data\",\"callback\":\"get_data\",\"operationId\":\"getData\","
    "\"summary\":\"Data\",\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},\"headers\":{\"type\":\"object\"}},"
    "\"responses\":{\"200\":{\"application/json\":{\"schema\":{}}}}}]}}";

static uint64_t to_block(const char* bytes, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)bytes[i]);
  return at;
}

static int32_t answer(const char* text) {
  uint64_t n = strlen(text);
  output_set(to_block(text, n), n);
  return 0;
}

EXPORT("ostrawind_plugin_init") int32_t init(void) {
  register_http(to_block(kDeclaration, sizeof kDeclaration - 1));
  return answer("{\"version\":1}");
}

EXPORT("get_panel") int32_t get_panel(void) {
  return answer("{\"version\":1,\"status\":200,\"media_type\":\"text/html\",\"headers\":{},\"body\":\"<p>panel</p>\"}");
}

EXPORT("get_data") int32_t get_data(void) {
  return answer("{\"version\":1,\"status\":200,\"media_type\":\"application/json\",\"headers\":{},\"body\":{}}");
}

EXPORT("publish") int32_t publish(void) {
  uint64_t reply = publish_surface(input_offset());
  output_set(reply, reply ? klength(reply) : 0);
  return 0;
}
