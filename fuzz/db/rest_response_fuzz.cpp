// Any response body either fails to decode or yields lines that are each
// one JSON object ending in a single line feed, and that read back and
// re-encode to exactly the same bytes (keys sorted, numbers shortest,
// strings escaped: writing is a fixed point).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/rest_response.h"

namespace {

class StringSink final : public lorvane::ByteSink {
 public:
  lorvane::Error Write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

class CheckingSink final : public lorvane::ByteSink {
 public:
  lorvane::Error Write(std::string_view line) override {
    if (line.size() < 3 || line.back() != '\n' || line.find('\n') != line.size() - 1 || line[0] != '{')
      std::abort();
    // As a nested value the line's keys are not cleaned again, so the
    // re-encoded row must be {"x":<line>} byte for byte.
    const std::string object(line.substr(0, line.size() - 1));
    lorvane::db::RESTResponse doc;
    if (lorvane::Error err = doc.Parse("{\"result\":{\"content\":[{\"x\":" + object + "}]}}")) {
      if (err.message().find("too deep") != std::string::npos) return {};
      std::abort();
    }
    if (doc.rows().size() != 1) std::abort();
    lorvane::db::RESTRowWriter writer;
    StringSink again;
    if (writer.WriteRow(doc.rows()[0], again)) std::abort();
    if (again.out != "{\"x\":" + object + "}\n") std::abort();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lorvane::db::RESTResponse doc;
  if (doc.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  lorvane::db::RESTRowWriter writer;
  CheckingSink sink;
  for (const auto& row : doc.rows()) {
    if (writer.WriteRow(row, sink)) std::abort();
  }
  return 0;
}
