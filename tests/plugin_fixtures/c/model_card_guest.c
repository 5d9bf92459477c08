// A C plugin guest whose exports each forward their input, unchanged, to one host function
// (model queries, notifications, cards) and return the host's answer as their output.
#include <stdint.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define HOST(n) __attribute__((import_module("extism:host/user"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_offset") uint64_t input_offset(void);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);

HOST("ostrawind_plugin_model_query") uint64_t host_model_query(uint64_t);
HOST("ostrawind_plugin_emit_message") uint64_t host_emit_message(uint64_t);
HOST("ostrawind_plugin_emit_card") uint64_t host_emit_card(uint64_t);

static int32_t forward(uint64_t (*fn)(uint64_t)) {
  uint64_t answer = fn(input_offset());
  output_set(answer, answer ? klength(answer) : 0);
  return 0;
}

EXPORT("model_query") int32_t model_query(void) { return forward(host_model_query); }
EXPORT("emit_message") int32_t emit_message(void) { return forward(host_emit_message); }
EXPORT("emit_card") int32_t emit_card(void) { return forward(host_emit_card); }
