/*
 * Parses JSON text into a Document strictly: duplicate keys, trailing commas, bad escapes,
 * malformed UTF-8 and nesting past ParseOptions::max_depth are refused. Errors use serde's
 * wording, with line and column. The Parser records the start position of each value in reading
 * order and, once done, maps each node's address to its position. Decoders turn Values into C++
 * types with range checks. RecordReader reads the members of an object and keeps the first error,
 * filling in its position from the Document. The dump functions turn the JSON library's encoding
 * exceptions into errors.
 */
#include "norvane/core/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "norvane/core/utf8.hpp"

namespace norvane::json {

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Document::Document() : root_(std::make_unique<Value>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// A node not recorded during parsing, such as a copy living at another address, gets the end of
// the document.
Position Document::position_of(const Value& v) const {
  auto it = positions_.find(&v);
  return it == positions_.end() ? end_ : it->second;
}

// The keys of one object while it is read, for the duplicate check. Small objects (nearly all of
// them) are checked against their few members directly; past a handful of keys a hash set takes
// over, so an object of n keys costs O(n) whatever n is.
class KeySet {
 public:
  // True when `key` was not among the keys inserted before; `members` holds those keys in order.
  bool insert(const Value::object_t& members, const std::string& key) {
    // Example: while an object has fewer than 16 members, each key is compared with all of them.
    // When 16 members are already present, the scan still runs once; then the set is built from
    // those 16 and the new key is added. From then on each insert is a single hash lookup.
    if (!hashed_) {
      for (const auto& m : members)
        if (m.first == key) return false;
      if (members.size() < kDirectLimit) return true;
      hashed_.emplace();
      hashed_->reserve(members.size() * 2);
      for (const auto& m : members) hashed_->insert(m.first);
    }
    // The key enters the set before parse_object appends it to `members`, so the set and the
    // members stay in step.
    return hashed_->insert(key).second;
  }

 private:
  static constexpr size_t kDirectLimit = 16;
  std::optional<std::unordered_set<std::string>> hashed_;
};

class Parser {
 public:
  Parser(std::string_view text, ParseOptions opts) : s_(text), opts_(opts) {}

  // Positions are collected in order_ while parsing, then tied to nodes after the whole tree
  // exists.
  Result<Document, JsonError> run() {
    Document doc;
    doc_ = &doc;
    skip_ws();
    if (!parse_value(*doc.root_, 0)) return err(std::move(error_));
    skip_ws();
    if (i_ < s_.size()) {
      advance_to(i_ + 1);
      // The error names the first byte after the value: for "1 x" that is column 3.
      return err(JsonError{"trailing characters", line_, col_});
    }
    // The end position is what position_of answers for nodes it does not know.
    doc.end_ = Position{line_, col_};
    // Children of ordered objects and arrays live in vectors that move while they grow, so places
    // are attached to the final nodes afterwards, in the same pre-order as they were read.
    size_t k = 0;
    // Keys are read by parse_string, not parse_value, so order_ holds one entry per value. Walking
    // the tree in pre-order therefore meets the values in the same order they were recorded.
    assign_positions(doc, *doc.root_, k);
    return doc;
  }

 private:
  // Line/column tracking: column counts bytes of the current line up to and including the last
  // consumed byte (serde's convention: an error "at column N" names the N-th byte of the line).
  void advance_to(size_t j) {
    // pos_ only moves forward, so tracking costs one pass over the text however many positions are
    // asked for. A newline sets the column to 0, so the next byte is column 1.
    for (; pos_ < j && pos_ < s_.size(); ++pos_) {
      if (s_[pos_] == '\n') {
        ++line_;
        col_ = 0;
      } else {
        ++col_;
      }
    }
  }
  // fail names the last byte consumed (up to i_, exclusive). fail_here names the byte at i_. For
  // "[1,]", the trailing-comma error names the "]" at column 4.
  bool fail(std::string msg) {
    advance_to(i_);
    error_ = JsonError{std::move(msg), line_, col_};
    return false;
  }
  bool fail_here(std::string msg) {  // the error names the byte at i_
    advance_to(i_ + 1);
    error_ = JsonError{std::move(msg), line_, col_};
    return false;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // The column of the value's first byte, the one at i_.
  Position here_start() {
    advance_to(i_ + 1);
    return Position{line_, col_};
  }

  void assign_positions(Document& doc, const Value& v, size_t& k) {
    if (k < order_.size()) doc.positions_[&v] = order_[k];
    ++k;
    if (v.is_object() || v.is_array()) {
      for (const auto& child : v) assign_positions(doc, child, k);
    }
  }

  bool parse_value(Value& out, int depth) {
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    // Recorded before dispatch, so a container's position comes before its children's, giving
    // pre-order.
    order_.push_back(here_start());
    char c = s_[i_];
    bool ok;
    switch (c) {
      case '{': ok = parse_object(out, depth); break;
      case '[': ok = parse_array(out, depth); break;
      case '"': {
        std::string str;
        ok = parse_string(str);
        if (ok) out = std::move(str);
        break;
      }
      case 't': ok = parse_literal("true", Value(true), out); break;
      case 'f': ok = parse_literal("false", Value(false), out); break;
      case 'n': ok = parse_literal("null", Value(nullptr), out); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = parse_number(out);
        } else {
          ok = fail_here("expected value");
        }
    }
    return ok;
  }

  bool parse_literal(const char* word, Value v, Value& out) {
    size_t n = std::strlen(word);
    for (size_t k = 0; k < n; ++k) {
      if (i_ + k >= s_.size()) {
        i_ = s_.size();
        return fail("EOF while parsing a value");
      }
      if (s_[i_ + k] != word[k]) {
        // i_ moves to the first mismatching byte, so "trux" is reported at the "x"; running out of
        // text, as in "tru", is an EOF error instead.
        i_ += k;
        return fail_here("expected ident");
      }
    }
    i_ += n;
    out = std::move(v);
    return true;
  }

  // Follows the JSON grammar: a leading 0 may not be followed by a digit ("01" fails at the "1"),
  // and a fraction or exponent needs at least one digit. An integer with no fraction or exponent
  // is stored as int64 when negative and as uint64 otherwise. One that overflows (2^64, for
  // example) falls through to a double. A double that is not finite ("1e400") is refused.
  bool parse_number(Value& out) {
    size_t b = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail_here("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail_here("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    std::string lit(s_.substr(b, i_ - b));
    if (!is_float) {
      // errno is cleared because strtoll and strtoull set it only on overflow, and an earlier
      // ERANGE would otherwise leak in.
      errno = 0;
      if (neg) {
        char* end = nullptr;
        long long v = std::strtoll(lit.c_str(), &end, 10);
        if (errno != ERANGE) {
          out = static_cast<int64_t>(v);
          return true;
        }
      } else {
        char* end = nullptr;
        unsigned long long v = std::strtoull(lit.c_str(), &end, 10);
        if (errno != ERANGE) {
          out = static_cast<uint64_t>(v);
          return true;
        }
      }
    }
    double d = std::strtod(lit.c_str(), nullptr);
    if (!std::isfinite(d)) return fail("number out of range");
    out = d;
    return true;
  }

  bool read_hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char h = s_[i_];
      int d;
      if (h >= '0' && h <= '9')
        d = h - '0';
      else if (h >= 'a' && h <= 'f')
        d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        d = h - 'A' + 10;
      else
        return fail_here("invalid escape");
      // Example: the digits "00e9" build 0xE9.
      v = (v << 4) | static_cast<uint32_t>(d);
      ++i_;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      size_t run = i_;
      // Plain ASCII is copied in runs. The loop stops at a quote, a backslash, a control byte or
      // any byte of 0x80 and above, and each of those is handled below.
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        char32_t cp = 0;
        // Bytes of 0x80 and above must form one well-formed UTF-8 sequence; that sequence is
        // copied unchanged.
        const size_t n = core::decode_utf8(s_, i_, cp);
        if (n == 0) return fail_here("invalid unicode code point");
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      // backslash
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(cp)) return false;
          // A low surrogate with no high one before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return fail("unexpected end of hex escape");
            i_ += 2;
            uint32_t lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          core::append_utf8(out, cp);
          break;
        }
        // i_ steps back to the bad escape letter so the error names it.
        default: --i_; return fail_here("invalid escape");
      }
    }
  }

  bool parse_array(Value& out, int depth) {
    // The root is read at depth 0, so with max_depth 1, "[1]" passes and "[[1]]" fails at the
    // inner "[". Scalars add no depth.
    if (depth + 1 > opts_.max_depth) return fail_here("recursion limit exceeded");
    ++i_;
    out = Value::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      // The child is appended before it is parsed; growing the vector can move earlier children,
      // which is why positions are assigned only after run.
      out.push_back(Value());
      if (!parse_value(out.back(), depth + 1)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // Arrays catch a trailing comma here. Objects catch it through the key check below,
        // because "}" is not a quote.
        if (i_ < s_.size() && s_[i_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, int depth) {
    if (depth + 1 > opts_.max_depth) return fail_here("recursion limit exceeded");
    ++i_;
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    KeySet keys;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') {
        if (s_[i_] == '}') return fail_here("trailing comma");
        return fail_here("key must be a string");
      }
      std::string key;
      if (!parse_string(key)) return false;
      // fail, not fail_here: the error names the key's closing quote.
      if (!keys.insert(members, key)) return fail("duplicate key `" + key + "`");
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') return fail_here("expected `:`");
      ++i_;
      skip_ws();
      // Appended without the ordered map's own lookup, which walks every member: the key is
      // known to be new, and a lookup per member would make reading an object quadratic.
      members.Container::emplace_back(std::move(key), Value());
      if (!parse_value(members.back().second, depth + 1)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  std::string_view s_;
  ParseOptions opts_;
  // i_ is where reading goes on; pos_ is as far as line_ and col_ have been counted.
  size_t i_ = 0;    // parse cursor
  size_t pos_ = 0;  // line/column cursor (lags behind i_)
  // Lines count from 1. col_ 0 means no byte of the current line has been counted yet.
  int line_ = 1;
  int col_ = 0;
  Document* doc_ = nullptr;
  std::vector<Position> order_;
  JsonError error_;
};

Result<Document, JsonError> parse(std::string_view text, ParseOptions opts) {
  Parser p(text, opts);
  return p.run();
}

// The wording follows serde's error messages. A string is shown in its JSON form, quotes and
// escapes included.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::string: return "string " + v.dump();
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float: {
      double d = v.get<double>();
      std::string s = Value(d).dump();
      return "floating point `" + s + "`";
    }
    case Value::value_t::object: return "map";
    case Value::value_t::array: return "sequence";
    default: return "value";
  }
}

// The position stays 0 until RecordReader::fail_with fills it in from the Document.
JsonError mismatch(const Value& v, std::string_view what) {
  return JsonError{"invalid type: " + describe(v) + ", expected " + std::string(what), 0, 0};
}

namespace {
template <typename T>
Result<T, JsonError> decode_int(const Value& v, const char* what) {
  // Example: 300 read as a u8 gives "invalid value: integer `300`, expected u8". A float such as
  // 1.0 is not an integer here and gets the type mismatch instead.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return err(JsonError{"invalid value: integer `" + std::to_string(u) + "`, expected " + what, 0, 0});
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // A value stored as signed is accepted only by signed targets within range. Since the parser
    // stores any integer without a leading "-" as unsigned, this branch mostly sees negative
    // numbers.
    if constexpr (std::is_signed_v<T>) {
      if (s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          s <= static_cast<int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(s);
    }
    return err(JsonError{"invalid value: integer `" + std::to_string(s) + "`, expected " + what, 0, 0});
  }
  return err(mismatch(v, what));
}
}  // namespace

Result<std::string, JsonError> Decoder<std::string>::decode(const Document&, const Value& v) {
  if (!v.is_string()) return err(mismatch(v, "a string"));
  return v.get<std::string>();
}
Result<bool, JsonError> Decoder<bool>::decode(const Document&, const Value& v) {
  if (!v.is_boolean()) return err(mismatch(v, "a boolean"));
  return v.get<bool>();
}
Result<int64_t, JsonError> Decoder<int64_t>::decode(const Document&, const Value& v) {
  return decode_int<int64_t>(v, "i64");
}
Result<int32_t, JsonError> Decoder<int32_t>::decode(const Document&, const Value& v) {
  return decode_int<int32_t>(v, "i32");
}
Result<uint64_t, JsonError> Decoder<uint64_t>::decode(const Document&, const Value& v) {
  return decode_int<uint64_t>(v, "u64");
}
Result<uint32_t, JsonError> Decoder<uint32_t>::decode(const Document&, const Value& v) {
  return decode_int<uint32_t>(v, "u32");
}
Result<uint16_t, JsonError> Decoder<uint16_t>::decode(const Document&, const Value& v) {
  return decode_int<uint16_t>(v, "u16");
}
Result<uint8_t, JsonError> Decoder<uint8_t>::decode(const Document&, const Value& v) {
  return decode_int<uint8_t>(v, "u8");
}
Result<double, JsonError> Decoder<double>::decode(const Document&, const Value& v) {
  // Any number is accepted, integers included, converted to double.
  if (!v.is_number()) return err(mismatch(v, "f64"));
  return v.get<double>();
}
Result<Value, JsonError> Decoder<Value>::decode(const Document&, const Value& v) { return v; }

RecordReader::RecordReader(const Document& doc, const Value& obj, std::string_view record_name)
    : doc_(&doc), obj_(&obj) {
  // A non-object fails at once, and every later lookup then returns null.
  if (!obj.is_object())
    fail_at(obj, "invalid type: " + describe(obj) + ", expected struct " + std::string(record_name));
}

const Value* RecordReader::lookup(std::string_view key) {
  // After the first failure, every lookup returns null, so later reads stop without overwriting
  // the error.
  if (failed_) return nullptr;
  auto it = obj_->find(std::string(key));
  return it == obj_->end() ? nullptr : &*it;
}

void RecordReader::fail_at(const Value& at, std::string message) { fail_with(at, JsonError{std::move(message), 0, 0}); }

void RecordReader::fail_with(const Value& at, JsonError e) {
  // Only the first error is kept. An error with no position gets the position of the value it
  // concerns.
  if (failed_) return;
  failed_ = true;
  if (e.line == 0) {
    Position p = doc_->position_of(at);
    e.line = p.line;
    e.column = p.column;
  }
  error_ = std::move(e);
}

namespace {
Result<std::string, JsonError> dump_with(const Value& v, int indent) {
  try {
    // indent -1 gives compact output. ensure_ascii false keeps non-ASCII text as UTF-8. The strict
    // handler throws on a string that is not valid UTF-8, and that exception becomes the error
    // below.
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    return err(JsonError{std::string("invalid UTF-8 in text: ") + e.what(), 0, 0});
  }
}
}  // namespace

Result<std::string, JsonError> dump_compact(const Value& v) { return dump_with(v, -1); }
Result<std::string, JsonError> dump_pretty(const Value& v) { return dump_with(v, 2); }

}  // namespace norvane::json
