// A C plugin guest that answers hook events: it refuses `shell_exec` before it runs, notes every
// finished tool call, adds a line of context at session start, answers `stop`, and gives bytes
// that are no hook output for `notification`.
#include <stdint.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_length") uint64_t input_length(void);
KERNEL("input_load_u8") uint32_t input_load_u8(uint64_t);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);

static char buffer[65536];

static uint64_t read_input(void) {
  uint64_t n = input_length();
  if (n > sizeof buffer - 1) n = sizeof buffer - 1;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = (char)input_load_u8(i);
  buffer[n] = 0;
  return n;
}

static void output(const char* text) {
  uint64_t n = strlen(text);
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)text[i]);
  output_set(at, n);
}

EXPORT("ostrawind_hook_pre_tool_use") int32_t pre_tool_use(void) {
  read_input();
  if (strstr(buffer, "\"tool_name\":\"shell_exec\""))
    output("{\"outcome\":\"deny\",\"reason\":\"no shell here\"}");
  else
    output("{\"outcome\":\"allow\"}");
  return 0;
}

EXPORT("ostrawind_hook_post_tool_use") int32_t post_tool_use(void) {
  read_input();
  output("{\"outcome\":\"acknowledged\"}");
  return 0;
}

EXPORT("ostrawind_hook_session_start") int32_t session_start(void) {
  read_input();
  output("{\"outcome\":\"allow\",\"additional_context\":\"guard plugin is watching\"}");
  return 0;
}

EXPORT("ostrawind_hook_stop") int32_t stop(void) {
  read_input();
  output("{\"outcome\":\"stop\"}");
  return 0;
}

EXPORT("ostrawind_hook_notification") int32_t notification(void) {
  read_input();
  output("not a hook output");
  return 0;
}

// The same call without the hook prefix, for comparing a direct call with one through a lane.
EXPORT("direct_pre_tool_use") int32_t direct_pre_tool_use(void) { return pre_tool_use(); }
