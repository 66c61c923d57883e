#pragma once
// The project's one strict JSON reader, and the writers.
//
// nlohmann-json alone accepts a byte-order mark and keys given twice and reads 2^63 as an
// unsigned integer; the files and answers this program reads must refuse those. `parse` reads
// exactly one value (white space around it only), refuses a BOM, invalid UTF-8, a key given twice
// and nesting deeper than 128, and remembers where each value starts so readers of records can
// say "… at line L column C". Non-negative integers are stored unsigned, negative ones signed,
// integers beyond 64 bits and numbers with a fraction or exponent as floating point.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvane/core/result.hpp"

namespace norvane::json {

using Value = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  int line = 0;    // 1-based; 0 when the error has no place (writer errors)
  int column = 0;  // 1-based byte column within the line; 0 at the start of a line
  // "{message} at line {line} column {column}", or just the message when there is no place.
  std::string text() const;
};

struct Position {
  int line = 1;
  int column = 0;
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return *root_; }
  Value take_root() { return std::move(*root_); }
  // Where `v` (a node of this document) starts; the document's end for unknown nodes.
  Position position_of(const Value& v) const;
  Position end() const { return end_; }

 private:
  friend class Parser;
  std::unique_ptr<Value> root_;
  std::unordered_map<const Value*, Position> positions_;
  Position end_;
};

struct ParseOptions {
  int max_depth = 128;
};

Result<Document, JsonError> parse(std::string_view text, ParseOptions opts = {});

// serde-style description of a value for mismatch messages: `string "a"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Value& v);

// Decoding of one value into a C++ type, with the mismatch text "invalid type: {found}, expected {what}"
// or "invalid value: integer `N`, expected {what}" for out-of-range integers.
//
// A decoder returns a JsonError whose line is 0 when the failure is about the value itself; the
// caller then places it at the value. Record decoders (built on RecordReader) return the placed
// error of the member that failed.
template <typename T>
struct Decoder;  // static Result<T, JsonError> decode(const Document&, const Value&)

// "invalid type: {describe(v)}, expected {what}" without a place.
JsonError mismatch(const Value& v, std::string_view what);

#define NV_JSON_DECL_DECODER(T)                                              \
  template <>                                                                \
  struct Decoder<T> {                                                        \
    static Result<T, JsonError> decode(const Document& doc, const Value& v); \
  };
NV_JSON_DECL_DECODER(std::string)
NV_JSON_DECL_DECODER(bool)
NV_JSON_DECL_DECODER(int64_t)
NV_JSON_DECL_DECODER(int32_t)
NV_JSON_DECL_DECODER(uint64_t)
NV_JSON_DECL_DECODER(uint32_t)
NV_JSON_DECL_DECODER(uint16_t)
NV_JSON_DECL_DECODER(uint8_t)
NV_JSON_DECL_DECODER(double)
NV_JSON_DECL_DECODER(Value)
#undef NV_JSON_DECL_DECODER

template <typename T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>, JsonError> decode(const Document& doc, const Value& v) {
    if (!v.is_array()) return err(mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Decoder<T>::decode(doc, item);
      if (!r.ok()) {
        JsonError e = std::move(r).error();
        if (e.line == 0) {
          Position p = doc.position_of(item);
          e.line = p.line;
          e.column = p.column;
        }
        return err(std::move(e));
      }
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// Reads the members of one JSON object into a record. The first failure is kept and later calls
// return defaults, so a record reader reads straight through and checks `error()` once:
//
//   RecordReader r(doc, doc.root(), "UploadIntentResponse");
//   out.action = r.required<std::string>("action");       // absent: "missing field `action`"
//   out.upload_url = r.optional<std::string>("upload_url"); // absent or null: none
//   out.conflict = r.defaulted<bool>("conflict", false);   // absent: the default; null: a mismatch
//   if (auto e = r.error()) return err(*e);
//
// Keys the record does not name are ignored.
class RecordReader {
 public:
  RecordReader(const Document& doc, const Value& obj, std::string_view record_name);

  template <typename T>
  T required(std::string_view key) {
    const Value* v = lookup(key);
    if (failed_) return T{};
    if (!v) {
      fail_at(*obj_, "missing field `" + std::string(key) + "`");
      return T{};
    }
    return decode_member<T>(*v);
  }
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    const Value* v = lookup(key);
    if (failed_ || !v || v->is_null()) return std::nullopt;
    T out = decode_member<T>(*v);
    if (failed_) return std::nullopt;
    return out;
  }
  template <typename T>
  T defaulted(std::string_view key, T fallback) {
    const Value* v = lookup(key);
    if (failed_) return fallback;
    if (!v) return fallback;
    T out = decode_member<T>(*v);
    return failed_ ? fallback : out;
  }
  // The member itself (nullptr when absent), for readers that need more than a type.
  const Value* member(std::string_view key) { return lookup(key); }
  void fail(const Value& at, std::string message) { fail_at(at, std::move(message)); }

  const std::optional<JsonError>& error() const { return error_; }
  bool ok() const { return !failed_; }

 private:
  const Value* lookup(std::string_view key);
  void fail_at(const Value& at, std::string message);
  void fail_with(const Value& at, JsonError e);
  template <typename T>
  T decode_member(const Value& v) {
    auto r = Decoder<T>::decode(*doc_, v);
    if (!r.ok()) {
      fail_with(v, std::move(r).error());
      return T{};
    }
    return std::move(r).value();
  }

  const Document* doc_;
  const Value* obj_;
  bool failed_ = false;
  std::optional<JsonError> error_;
};

// Parses `text` and reads it as T with Decoder<T>; the error carries its place.
template <typename T>
Result<T, JsonError> read_as(std::string_view text, ParseOptions opts = {}) {
  auto doc = parse(text, opts);
  if (!doc.ok()) return err(std::move(doc).error());
  const Document& d = doc.value();
  auto r = Decoder<T>::decode(d, d.root());
  if (!r.ok()) {
    JsonError e = std::move(r).error();
    if (e.line == 0) {
      Position p = d.position_of(d.root());
      e.line = p.line;
      e.column = p.column;
    }
    return err(std::move(e));
  }
  return std::move(r).value();
}

// Writers. Invalid UTF-8 inside a text is an error, never an exception.
Result<std::string, JsonError> dump_compact(const Value& v);
// Two-space indentation, "key": value, no final line break.
Result<std::string, JsonError> dump_pretty(const Value& v);

}  // namespace norvane::json
