// A C plugin guest whose one hook export traps: every finished tool call it is given fails.
#include <stdint.h>

#define EXPORT(n) __attribute__((export_name(n)))

EXPORT("ostrawind_hook_post_tool_use") int32_t post_tool_use(void) {
  __builtin_trap();
}
