// JSON Schema (draft 2020-12, `$defs`) and OpenAPI 3.1 component schemas generated from the
// same declarations that drive reading and writing. Named types (records, unions,
// enumerations) become definitions that others refer to; everything else is inlined.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::rl {

enum class Dialect { openapi, json_schema };
// The read contract leaves defaulted members out of `required`; the write contract lists
// every member that is always written (defaulted ones and optionals written as null). Only
// JSON Schema has a write contract: OpenAPI components list what the reader requires.
enum class Contract { read, write };

class SchemaGen {
 public:
  explicit SchemaGen(Dialect d, Contract c = Contract::read) : dialect_(d), contract_(c) {}
  Dialect dialect() const { return dialect_; }
  Contract contract() const { return contract_; }
  bool openapi() const { return dialect_ == Dialect::openapi; }

  // A reference for named types (registering their definition once), else the inline schema.
  boost::json::value ref_or_inline(const TypeOps& t);
  boost::json::value ref(std::string_view name) const;
  // Registers a named type and, through it, every named type it refers to.
  void define(const TypeOps& t);
  // Definitions in registration order; a type's own entry precedes those it refers to.
  const std::vector<std::pair<std::string, boost::json::value>>& definitions() const { return defs_; }

 private:
  Dialect dialect_;
  Contract contract_;
  std::vector<std::pair<std::string, boost::json::value>> defs_;
  std::vector<const TypeOps*> owners_;   // which type registered each name
};

// The root type's schema plus `title`, `$schema` and `$defs`.
boost::json::value json_schema_document(const TypeOps& root, std::string_view title = {},
                                        Contract c = Contract::read);
// {"schemas": {...}} with every given type and what it refers to, sorted by name.
boost::json::value openapi_components(std::span<const TypeOps* const> roots);

// Text of a schema: pretty when asked, compact otherwise (member order kept).
std::string schema_text(const boost::json::value& schema, bool pretty = true);

}  // namespace ow::rl
