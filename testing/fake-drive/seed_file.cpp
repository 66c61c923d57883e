/*
 * Seeds a FakeDrive from a JSON file in two phases. First every user, space and file record is
 * parsed and checked into local vectors. Then they are handed to the drive's add_user, add_space
 * and put_file, in that order. Each failed check returns an error prefixed with the seed path,
 * most with the line and column of the offending value. File content comes from inline text, from
 * a file resolved against the seed's directory, or from generated_bytes keyed on space id plus
 * path.
 */
#include "seed_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>

#include "norvane/core/json.hpp"

namespace norvane::fake {

namespace {

using norvane::json::Document;
using norvane::json::RecordReader;
using norvane::json::Value;

std::string place(const Document& doc, const Value& v) {
  auto p = doc.position_of(v);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// A record may hold only the keys its form names.
std::optional<std::string> unknown_key(const Document& doc, const Value& obj, std::string_view what,
                                       std::initializer_list<std::string_view> keys) {
  // A record that is not an object is reported as such instead of passing with no keys to check.
  if (!obj.is_object()) return std::string(what) + " is not an object" + place(doc, obj);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Linear search in the allowed keys; the first unknown key ends the scan, so one run reports
    // only one unknown key.
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      return std::string(what) + ": unknown key `" + it.key() + "`" + place(doc, it.value());
    }
  }
  return std::nullopt;
}

// Answers null when the key is absent, so a seed may omit any of the three lists. A value that is
// present but not an array still returns its pointer and writes `error`, so callers must check
// `error` before iterating. The three calls share one `error`, so a later bad list overwrites an
// earlier message.
const Value* list_of(const Document& doc, const char* key, std::string& error) {
  const Value& root = doc.root();
  auto it = root.find(key);
  if (it == root.end()) return nullptr;
  if (!it->is_array()) error = std::string("`") + key + "` is not a list" + place(doc, *it);
  return &*it;
}

// Reads the whole file as raw bytes; failing to open and failing during the copy give the same
// message.
Result<std::string, std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return err("cannot read " + p.string());
  return s.str();
}

}  // namespace

std::string generated_bytes(const std::string& name, size_t count) {
  // splitmix64 seeded with the name's FNV-1a hash: fast, and incompressible enough to look like
  // real media to anything that measures transfers.
  uint64_t state = 1469598103934665603ull;
  // The name is hashed into the starting state, so equal names give equal bytes and different
  // names start from different states.
  for (unsigned char c : name) state = (state ^ c) * 1099511628211ull;
  std::string out(count, '\0');
  // Each step advances the state and mixes it into one 64-bit word, written low byte first. The
  // last step writes only what is left: count 10 takes 8 bytes from the first word and 2 from the
  // second. A count of 0 gives an empty string.
  for (size_t i = 0; i < count; i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < count; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

Result<SeedCounts, std::string> seed_from_file(FakeDrive& drive, const std::string& path) {
  auto text = read_whole(path);
  if (!text.ok()) return err(std::move(text).error());
  auto parsed = norvane::json::parse(text.value());
  if (!parsed.ok()) return err(path + ": " + parsed.error().text());
  const Document& doc = parsed.value();
  // Relative `file` entries are resolved against the seed file's directory, not the working
  // directory.
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  auto fail = [&](const std::string& what) { return err(path + ": " + what); };

  // The root must be an object holding only these three keys; any of them may be missing.
  if (auto bad = unknown_key(doc, doc.root(), "the seed", {"users", "spaces", "files"})) return fail(*bad);
  std::string list_error;
  const Value* users = list_of(doc, "users", list_error);
  const Value* spaces = list_of(doc, "spaces", list_error);
  const Value* files = list_of(doc, "files", list_error);
  if (!list_error.empty()) return fail(list_error);

  // Everything is read and checked before the server is touched: a bad seed seeds nothing.
  std::vector<SeedUser> seed_users;
  std::vector<SeedSpace> seed_spaces;
  std::vector<SeedFile> seed_files;
  // An absent list is iterated as an empty array.
  for (const Value& u : users ? *users : Value::array()) {
    if (auto bad = unknown_key(doc, u, "a user", {"email", "password", "display_name", "token"})) return fail(*bad);
    RecordReader r(doc, u, "user");
    SeedUser s{r.required<std::string>("email"), r.required<std::string>("password"),
               r.required<std::string>("display_name"), r.defaulted<std::string>("token", "")};
    // The reader's error is checked once, after all fields of the record are read.
    if (r.error()) return fail(r.error()->text());
    seed_users.push_back(std::move(s));
  }
  for (const Value& sp : spaces ? *spaces : Value::array()) {
    if (auto bad = unknown_key(doc, sp, "a space",
                               {"id", "name", "slug", "type", "sensitivity", "sync_policy", "visible_to"})) {
      return fail(*bad);
    }
    RecordReader r(doc, sp, "space");
    SeedSpace s;
    s.id = r.required<std::string>("id");
    s.name = r.required<std::string>("name");
    s.slug = r.required<std::string>("slug");
    // Omitted optional fields keep SeedSpace's own default member values.
    s.type = r.defaulted<std::string>("type", s.type);
    s.sensitivity = r.defaulted<std::string>("sensitivity", s.sensitivity);
    s.sync_policy = r.defaulted<std::string>("sync_policy", s.sync_policy);
    s.visible_to = r.defaulted<std::vector<std::string>>("visible_to", {});
    if (r.error()) return fail(r.error()->text());
    seed_spaces.push_back(std::move(s));
  }
  for (const Value& f : files ? *files : Value::array()) {
    if (auto bad = unknown_key(doc, f, "a file", {"space_id", "path", "text", "file", "generated_bytes", "version"})) {
      return fail(*bad);
    }
    RecordReader r(doc, f, "file");
    SeedFile s;
    s.space_id = r.required<std::string>("space_id");
    s.path = r.required<std::string>("path");
    s.version = r.defaulted<int64_t>("version", 1);
    auto text_content = r.optional<std::string>("text");
    auto file_name = r.optional<std::string>("file");
    auto generated = r.optional<uint64_t>("generated_bytes");
    if (r.error()) return fail(r.error()->text());
    // Exactly one content source: giving both `text` and `file` sums to 2 and fails, giving none
    // sums to 0 and fails.
    if (int(text_content.has_value()) + int(file_name.has_value()) + int(generated.has_value()) != 1) {
      return fail("the file " + s.path + " needs exactly one of `text`, `file`, `generated_bytes`" + place(doc, f));
    }
    if (s.path.empty() || s.path.front() != '/') return fail("the file path " + s.path + " does not begin with '/'");
    // Only spaces of this seed are searched. All spaces are read before any file, so their order
    // in the JSON does not matter.
    bool known_space =
        std::any_of(seed_spaces.begin(), seed_spaces.end(), [&](const SeedSpace& sp) { return sp.id == s.space_id; });
    if (!known_space) return fail("the file " + s.path + " names an unknown space " + s.space_id);
    if (text_content) {
      s.content = std::move(*text_content);
    } else if (file_name) {
      auto bytes = read_whole(base / *file_name);
      if (!bytes.ok()) return fail(std::move(bytes).error());
      s.content = std::move(bytes).value();
    } else {
      // The generator name joins space id and path, so the same path in two spaces gets different
      // bytes.
      s.content = generated_bytes(s.space_id + s.path, *generated);
    }
    seed_files.push_back(std::move(s));
  }

  SeedCounts counts;
  for (auto& u : seed_users) {
    drive.add_user(std::move(u));
    ++counts.users;
  }
  for (auto& s : seed_spaces) {
    drive.add_space(std::move(s));
    ++counts.spaces;
  }
  // put_file is the one check that runs after the server is touched; users, spaces and files added
  // before a failure here stay on the drive.
  for (auto& f : seed_files) {
    // The path is copied before `f` is moved into put_file, so the error message can still name
    // it.
    std::string where = f.path;
    auto id = drive.put_file(std::move(f));
    if (!id.ok()) return fail("the file " + where + " could not be stored: " + id.error());
    ++counts.files;
  }
  return counts;
}

}  // namespace norvane::fake
