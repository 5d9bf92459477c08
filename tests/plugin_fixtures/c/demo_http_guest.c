// A C plugin guest `demo` that serves HTTP. At initialization it registers
//   GET    /items/{id}  getItem     declares the header x-trace; 200 application/json
//   POST   /items       createItem  a body {"name": string}; 201 application/json
//   DELETE /items/{id}  deleteItem  204 (answered with a body, which the host drops)
//   GET    /broken      broken      declares 200 but answers 201
//   GET    /page        page        200 text/html
//   GET    /v2          version_two answers with version 2
//   GET    /setup       setup       answers the report of a persistent stream that failed to open
// and the JSON callbacks answer the request they received as their body, so a test sees
// exactly what reached the plugin.
#include <stdint.h>
#include <string.h>

#define KERNEL(n) __attribute__((import_module("extism:host/env"), import_name(n)))
#define USER(n) __attribute__((import_module("extism:host/user"), import_name(n)))
#define EXPORT(n) __attribute__((export_name(n)))

KERNEL("input_length") uint64_t input_length(void);
KERNEL("input_load_u8") uint32_t input_load_u8(uint64_t);
KERNEL("alloc") uint64_t kalloc(uint64_t);
KERNEL("store_u8") void store_u8(uint64_t, uint32_t);
KERNEL("output_set") void output_set(uint64_t, uint64_t);
USER("ostrawind_plugin_register_http") uint64_t register_http(uint64_t);

#define OBJECT_HEADERS "\"headers\":{\"type\":\"object\"}"
#define JSON_200 "\"responses\":{\"200\":{\"application/json\":{\"schema\":{\"type\":\"object\"}}}}"

static const char kRegistration[] =
    "{\"version\":1,\"document\":{\"operations\":["
    "{\"method\":\"GET\",\"path\":\"/items/{id}\",\"callback\":\"get_item\",\"operationId\":\"getItem\","
    "\"summary\":\"Reads an item\",\"request\":{\"path\":{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"}}},"
    "\"query\":{\"type\":\"object\"},\"headers\":{\"type\":\"object\",\"properties\":{\"x-trace\":{\"type\":\"string\"}}}},"
    JSON_200 "},"
    "{\"method\":\"POST\",\"path\":\"/items\",\"callback\":\"create_item\",\"operationId\":\"createItem\","
    "\"summary\":\"Creates an item\",\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},"
    OBJECT_HEADERS ",\"body\":{\"type\":\"object\",\"required\":[\"name\"],\"properties\":{\"name\":{\"type\":\"string\"}}}},"
    "\"responses\":{\"201\":{\"application/json\":{\"schema\":{\"type\":\"object\"}}}}},"
    "{\"method\":\"DELETE\",\"path\":\"/items/{id}\",\"callback\":\"delete_item\",\"operationId\":\"deleteItem\","
    "\"summary\":\"Deletes an item\",\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},"
    OBJECT_HEADERS "},\"responses\":{\"204\":{\"application/json\":{\"schema\":{}}}}},"
    "{\"method\":\"GET\",\"path\":\"/broken\",\"callback\":\"broken\",\"operationId\":\"broken\","
    "\"summary\":\"Answers a status it did not declare\",\"request\":{\"path\":{\"type\":\"object\"},"
    "\"query\":{\"type\":\"object\"}," OBJECT_HEADERS "}," JSON_200 "},"
    "{\"method\":\"GET\",\"path\":\"/page\",\"callback\":\"page\",\"operationId\":\"page\","
    "\"summary\":\"An HTML page\",\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},"
    OBJECT_HEADERS "},\"responses\":{\"200\":{\"text/html\":{\"schema\":{\"type\":\"string\"}}}}},"
    "{\"method\":\"GET\",\"path\":\"/v2\",\"callback\":\"version_two\",\"operationId\":\"versionTwo\","
    "\"summary\":\"Answers version 2\",\"request\":{\"path\":{\"type\":\"object\"},\"query\":{\"type\":\"object\"},"
    OBJECT_HEADERS "}," JSON_200 "},"
    "{\"method\":\"GET\",\"path\":\"/setup\",\"callback\":\"setup\",\"operationId\":\"setup\","
    "\"summary\":\"Reports a failed stream setup\",\"request\":{\"path\":{\"type\":\"object\"},"
    "\"query\":{\"type\":\"object\"}," OBJECT_HEADERS "},"
    "\"responses\":{\"500\":{\"application/json\":{\"schema\":{}}}}}"
    "]}}";

static char buffer[1u << 21];

static uint64_t to_block(const char* bytes, uint64_t n) {
  uint64_t at = kalloc(n);
  for (uint64_t i = 0; i < n; ++i) store_u8(at + i, (uint8_t)bytes[i]);
  return at;
}

static void output_text(const char* text, uint64_t n) { output_set(to_block(text, n), n); }

// {"version":1,"status":<status>,"media_type":"application/json","headers":{<headers>},"body":<input>}
static void answer_with_input(const char* status, const char* headers) {
  uint64_t n = 0;
  const char* head = "{\"version\":1,\"status\":";
  memcpy(buffer + n, head, strlen(head)), n += strlen(head);
  memcpy(buffer + n, status, strlen(status)), n += strlen(status);
  const char* media = ",\"media_type\":\"application/json\",\"headers\":{";
  memcpy(buffer + n, media, strlen(media)), n += strlen(media);
  memcpy(buffer + n, headers, strlen(headers)), n += strlen(headers);
  const char* body = "},\"body\":";
  memcpy(buffer + n, body, strlen(body)), n += strlen(body);
  uint64_t in = input_length();
  if (in > sizeof buffer - n - 1) in = sizeof buffer - n - 1;
  for (uint64_t i = 0; i < in; ++i) buffer[n + i] = (char)input_load_u8(i);
  n += in;
  buffer[n++] = '}';
  output_text(buffer, n);
}

EXPORT("ostrawind_plugin_init") int32_t init(void) {
  register_http(to_block(kRegistration, sizeof kRegistration - 1));
  const char* one = "{\"version\":1}";
  output_text(one, strlen(one));
  return 0;
}

EXPORT("get_item") int32_t get_item(void) {
  answer_with_input("200", "\"Cache-Control\":\"no-store\"");
  return 0;
}

EXPORT("create_item") int32_t create_item(void) {
  answer_with_input("201", "");
  return 0;
}

EXPORT("delete_item") int32_t delete_item(void) {
  answer_with_input("204", "");
  return 0;
}

EXPORT("broken") int32_t broken(void) {
  answer_with_input("201", "");
  return 0;
}

EXPORT("page") int32_t page(void) {
  const char* html =
      "{\"version\":1,\"status\":200,\"media_type\":\"TEXT/HTML\",\"headers\":{},\"body\":\"<p>demo</p>\"}";
  output_text(html, strlen(html));
  return 0;
}

EXPORT("version_two") int32_t version_two(void) {
  const char* answer = "{\"version\":2,\"status\":200,\"media_type\":\"application/json\",\"headers\":{},\"body\":{}}";
  output_text(answer, strlen(answer));
  return 0;
}

EXPORT("setup") int32_t setup(void) {
  const char* answer =
      "{\"version\":1,\"status\":500,\"media_type\":\"application/json\",\"headers\":{},"
      "\"body\":{\"failure_stage\":\"open\"}}";
  output_text(answer, strlen(answer));
  return 0;
}
