// A C plugin guest that forwards its input, unchanged, to one host function and returns the
// host's answer as its output. One export per host function.
#include <stdint.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define HOST(n) __attribute__((import_module("extism:host/user"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_offset") uint64_t input_offset(void);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);

HOST("ostrawind_plugin_file_read") uint64_t host_file_read(uint64_t);
HOST("ostrawind_plugin_file_write") uint64_t host_file_write(uint64_t);
HOST("ostrawind_plugin_network_request") uint64_t host_network_request(uint64_t);
HOST("ostrawind_plugin_shell_exec") uint64_t host_shell_exec(uint64_t);
HOST("ostrawind_plugin_session_state") uint64_t host_session_state(uint64_t);

static int32_t forward(uint64_t (*fn)(uint64_t)) {
  uint64_t answer = fn(input_offset());
  output_set(answer, answer ? klength(answer) : 0);
  return 0;
}

EXPORT("file_read") int32_t file_read(void) { return forward(host_file_read); }
EXPORT("file_write") int32_t file_write(void) { return forward(host_file_write); }
EXPORT("network_request") int32_t network_request(void) { return forward(host_network_request); }
EXPORT("shell_exec") int32_t shell_exec(void) { return forward(host_shell_exec); }
EXPORT("session_state") int32_t session_state(void) { return forward(host_session_state); }
