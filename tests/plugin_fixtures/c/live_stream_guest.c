// A C plugin guest `live` that serves a persistent event stream. At initialization it registers
//   GET  /feed   feed   opens its stream, commits 200, writes one datastar-patch-signals event,
//                       keeps the stream id in the variable "stream" and answers with the stream
//   GET  /stall  stall  opens its stream and answers with it, but never commits a head
//   GET  /wrong  wrong  opens and commits its stream, but answers with another stream id
//   POST /push   push   writes the event tick {"n":<count of pushes>} to the kept stream
//   POST /done   done   closes the kept stream
// /push and /done answer 200 with the host's answer envelope as their JSON body, so a test sees
// exactly what the host told the plugin. `stream_forward` hands its input to the stream host
// function unchanged and answers with the host's reply.
#include <stdint.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define USER(n) __attribute__((import_module("extism:host/user"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("length") uint64_t klength(uint64_t);
KERNEL("load_u8") uint32_t load_u8(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);
KERNEL("var_get") uint64_t var_get(uint64_t);
KERNEL("var_set") void var_set(uint64_t, uint64_t);
USER("ostrawind_plugin_register_http") uint64_t register_http(uint64_t);
USER("ostrawind_plugin_http_stream") uint64_t http_stream(uint64_t);

#define REQUEST "\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},\"headers\":{\"type\":\"object\"}}"
#define STREAM                                                                                                       \
  "\"stream\":{\"type\":\"persistent\",\"mediaType\":\"text/event-stream\",\"events\":["                             \
  "{\"name\":\"datastar-patch-signals\",\"schema\":{\"type\":\"object\"}},"                                          \
  "{\"name\":\"tick\",\"schema\":{\"type\":\"object\",\"required\":[\"n\"]}}]},"                                    \
  "\"responses\":{\"200\":{\"text/event-stream\":{\"schema\":{\"type\":\"object\",\"required\":[\"stream_id\"]}}}}"
#define JSON_200 "\"responses\":{\"200\":{\"application/json\":{\"schema\":{\"type\":\"object\"}}}}"

static const char kRegistration[] =
    "{\"version\":1,\"document\":{\"operations\":["
    "{\"method\":\"GET\",\"path\":\"/feed\",\"callback\":\"feed\",\"operationId\":\"feed\","
    "\"summary\":\"The live feed\"," REQUEST "," STREAM "},"
    "{\"method\":\"GET\",\"path\":\"/stall\",\"callback\":\"stall\",\"operationId\":\"stall\","
    "\"summary\":\"A feed that never starts\"," REQUEST "," STREAM "},"
    "{\"method\":\"GET\",\"path\":\"/wrong\",\"callback\":\"wrong\",\"operationId\":\"wrong\","
    "\"summary\":\"A feed that names another stream\"," REQUEST "," STREAM "},"
    "{\"method\":\"POST\",\"path\":\"/push\",\"callback\":\"push\",\"operationId\":\"push\","
    "\"summary\":\"Writes one tick\"," REQUEST "," JSON_200 "},"
    "{\"method\":\"POST\",\"path\":\"/done\",\"callback\":\"done\",\"operationId\":\"done\","
    "\"summary\":\"Ends the feed\"," REQUEST "," JSON_200 "}"
    "]}}";

static char buffer[8192];
static char answer[4096];
static char stream_id[65];
static int pushes = 0;

static uint64_t to_block(const char* bytes, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)bytes[i]);
  return at;
}

static void output_text(const char* text) {
  uint64_t n = strlen(text);
  output_set(to_block(text, n), n);
}

// Runs one stream operation; its answer envelope lands in `answer`.
static void stream_call(const char* request) {
  uint64_t reply = http_stream(to_block(request, strlen(request)));
  uint64_t n = reply ? klength(reply) : 0;
  if (n > sizeof answer - 1) n = sizeof answer - 1;
  for (uint64_t i = 0; i < n; ++i) answer[i] = (char)load_u8(reply + i);
  answer[n] = 0;
}

static int answer_ok(void) { return strncmp(answer, "{\"ok\":true", 10) == 0; }

static void append(uint64_t* n, const char* text) {
  uint64_t len = strlen(text);
  memcpy(buffer + *n, text, len);
  *n += len;
  buffer[*n] = 0;
}

// Opens the reserved stream; its id lands in `stream_id`.
static int open_stream(void) {
  stream_call("{\"version\":1,\"operation\":\"open\"}");
  const char* at = strstr(answer, "\"stream_id\":\"");
  if (!answer_ok() || !at) return 0;
  memcpy(stream_id, at + 13, 64);
  stream_id[64] = 0;
  return 1;
}

static void answer_stream(void) {
  uint64_t n = 0;
  append(&n, "{\"version\":1,\"status\":200,\"media_type\":\"text/event-stream\",\"headers\":{},\"body\":{\"stream_id\":\"");
  append(&n, stream_id);
  append(&n, "\"}}");
  output_text(buffer);
}

static void answer_envelope(void) {
  uint64_t n = 0;
  append(&n, "{\"version\":1,\"status\":200,\"media_type\":\"application/json\",\"headers\":{},\"body\":");
  append(&n, answer);
  append(&n, "}");
  output_text(buffer);
}

static void operation_on_kept(const char* operation, const char* rest) {
  uint64_t key = to_block("stream", 6);
  uint64_t kept = var_get(key);
  uint64_t n = 0;
  append(&n, "{\"version\":1,\"operation\":\"");
  append(&n, operation);
  append(&n, "\",\"stream_id\":\"");
  uint64_t len = kept ? klength(kept) : 0;
  for (uint64_t i = 0; i < len && i < 64; ++i) buffer[n++] = (char)load_u8(kept + i);
  buffer[n] = 0;
  append(&n, "\"");
  append(&n, rest);
  append(&n, "}");
  stream_call(buffer);
}

EXPORT("ostrawind_plugin_init") int32_t init(void) {
  register_http(to_block(kRegistration, sizeof kRegistration - 1));
  output_text("{\"version\":1}");
  return 0;
}

EXPORT("feed") int32_t feed(void) {
  if (!open_stream()) {
    output_text(answer);
    return 0;
  }
  uint64_t n = 0;
  append(&n, "{\"version\":1,\"operation\":\"commit\",\"stream_id\":\"");
  append(&n, stream_id);
  append(&n, "\",\"status\":200,\"headers\":{}}");
  stream_call(buffer);
  if (!answer_ok()) {
    output_text(answer);
    return 0;
  }
  n = 0;
  append(&n, "{\"version\":1,\"operation\":\"write_event\",\"stream_id\":\"");
  append(&n, stream_id);
  append(&n, "\",\"event\":\"datastar-patch-signals\",\"data\":{\"signals\":{\"ready\":true}}}");
  stream_call(buffer);
  if (!answer_ok()) {
    output_text(answer);
    return 0;
  }
  var_set(to_block("stream", 6), to_block(stream_id, 64));
  answer_stream();
  return 0;
}

EXPORT("stall") int32_t stall(void) {
  if (!open_stream()) {
    output_text(answer);
    return 0;
  }
  answer_stream();
  return 0;
}

EXPORT("wrong") int32_t wrong(void) {
  if (!open_stream()) {
    output_text(answer);
    return 0;
  }
  uint64_t n = 0;
  append(&n, "{\"version\":1,\"operation\":\"commit\",\"stream_id\":\"");
  append(&n, stream_id);
  append(&n, "\",\"status\":200,\"headers\":{}}");
  stream_call(buffer);
  for (int i = 0; i < 64; ++i) stream_id[i] = '0';
  answer_stream();
  return 0;
}

EXPORT("push") int32_t push(void) {
  char rest[64] = ",\"event\":\"tick\",\"data\":{\"n\":";
  char digits[12];
  int count = ++pushes, len = 0;
  do {
    digits[len++] = (char)('0' + count % 10);
    count /= 10;
  } while (count > 0);
  uint64_t n = strlen(rest);
  while (len > 0) rest[n++] = digits[--len];
  rest[n++] = '}';
  rest[n] = 0;
  operation_on_kept("write_event", rest);
  answer_envelope();
  return 0;
}

EXPORT("done") int32_t done(void) {
  operation_on_kept("close", "");
  answer_envelope();
  return 0;
}

KERNEL("input_offset") uint64_t input_offset(void);

// Hands its input, unchanged, to the stream host function and returns the host's answer.
EXPORT("stream_forward") int32_t stream_forward(void) {
  uint64_t reply = http_stream(input_offset());
  output_set(reply, reply ? klength(reply) : 0);
  return 0;
}
