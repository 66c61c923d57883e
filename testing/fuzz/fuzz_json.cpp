// The strict JSON reader on any bytes: it must never crash, hang or read out of bounds; what it
// accepts is valid UTF-8 and survives a write and a second read unchanged (values, key order).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvane/core/json.hpp"
#include "norvane/core/utf8.hpp"

namespace {

using norvane::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every node of the document has a place, and the typed decoders answer without crashing.
void walk(const norvane::json::Document& doc, const Value& v) {
  norvane::json::Position p = doc.position_of(v);
  check(p.line >= 1 && p.column >= 0);
  (void)norvane::json::Decoder<int64_t>::decode(doc, v);
  (void)norvane::json::Decoder<uint32_t>::decode(doc, v);
  (void)norvane::json::Decoder<std::string>::decode(doc, v);
  (void)norvane::json::describe(v);
  if (v.is_object() || v.is_array())
    for (const Value& child : v) walk(doc, child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = norvane::json::parse(text);
  if (!doc.ok()) {
    check(!doc.error().message.empty());
    return 0;
  }
  check(norvane::core::is_valid_utf8(text));
  const Value& root = doc.value().root();
  walk(doc.value(), root);

  auto written = norvane::json::dump_compact(root);
  check(written.ok());
  auto again = norvane::json::parse(written.value());
  check(again.ok());
  check(again.value().root() == root);
  auto pretty = norvane::json::dump_pretty(root);
  check(pretty.ok());
  auto third = norvane::json::parse(pretty.value());
  check(third.ok() && third.value().root() == root);
  return 0;
}
