// Fenrock's API description: an OpenAPI 3.1.0 document built from the route table and the
// record declarations alone. It reads no file and no setting, and cannot fail.
#pragma once

#include <boost/json/value.hpp>

namespace ow::fenrock::api {

struct FenrockApiDoc {
  // A fresh, identical document on every call.
  static boost::json::value openapi();
};

}  // namespace ow::fenrock::api
