/*
 * Implements the scripted fake and its script reader. Each DriveRemote operation first appends a
 * RemoteCall with its arguments as JSON to the shared log, then takes its answer from the matching
 * ScriptedAnswers member, so calls are logged even when they are refused. call_ops, calls_of and
 * calls_to_json read that log back. load_fake_remote_script parses a script, sends each operation
 * key to read_answers, and reads each answer's value with a read_ok specialisation or with
 * read_error. Each error message names a place such as put_blob[0].ok and ends with the line and
 * column in the script.
 */
#include "norvane/testing/fake_remote.hpp"

#include <array>

namespace norvane::testing {

using core::RemoteError;
using core::RemoteResult;
using core::RemoteStatus;

RemoteResult<core::UploadIntentResponse> FakeRemote::request_upload_intent(const core::UploadIntentRequest& request) {
  // The request is logged in its wire form, so optional fields that are not set are left out of
  // `args`.
  calls_.push_back({"request_upload_intent", core::to_json(request)});
  return intents.next("request_upload_intent");
}

RemoteResult<std::optional<std::string>> FakeRemote::put_blob(const std::string& upload_url,
                                                              const std::string& content_type,
                                                              const std::filesystem::path& local_file) {
  // Plain arguments are logged under fixed keys, which calls_of(...).args[...] then looks up.
  json::Value args = json::Value::object();
  args["upload_url"] = upload_url;
  args["content_type"] = content_type;
  args["local_file"] = local_file.string();
  calls_.push_back({"put_blob", std::move(args)});
  return puts.next("put_blob");
}

RemoteStatus FakeRemote::complete_upload(const core::UploadCompleteRequest& request) {
  calls_.push_back({"complete_upload", core::to_json(request)});
  return completes.next("complete_upload");
}

RemoteStatus FakeRemote::delete_remote_file(const std::string& file_id) {
  json::Value args = json::Value::object();
  args["file_id"] = file_id;
  calls_.push_back({"delete_remote_file", std::move(args)});
  return deletes.next("delete_remote_file");
}

RemoteStatus FakeRemote::move_remote_file(const std::string& file_id, const std::string& new_remote_path) {
  json::Value args = json::Value::object();
  args["file_id"] = file_id;
  args["path"] = new_remote_path;
  calls_.push_back({"move_remote_file", std::move(args)});
  return moves.next("move_remote_file");
}

RemoteResult<std::vector<core::RemoteFileVersion>> FakeRemote::current_versions(
    const std::string& space_id, const std::vector<std::string>& file_ids) {
  json::Value args = json::Value::object();
  args["space_id"] = space_id;
  args["file_ids"] = file_ids;
  calls_.push_back({"current_versions", std::move(args)});
  return versions.next("current_versions");
}

// The log is read in order, so the names keep call order and repeats stay, for example three
// put_blob entries for three calls.
std::vector<std::string> FakeRemote::call_ops() const {
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

// The matching calls are copied; an operation that was never called gives an empty vector.
std::vector<RemoteCall> FakeRemote::calls_of(std::string_view op) const {
  std::vector<RemoteCall> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Each entry becomes {"op", "args"} in log order.
json::Value calls_to_json(const std::vector<RemoteCall>& calls) {
  json::Value out = json::Value::array();
  for (const auto& c : calls) {
    json::Value item = json::Value::object();
    item["op"] = c.op;
    item["args"] = c.args;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

using ScriptResult = Result<Unit, std::string>;

std::string place(const json::Document& doc, const json::Value& v) {
  json::Position p = doc.position_of(v);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Reads the "ok" value of one answer as T.
template <typename T>
Result<T, std::string> read_ok(const json::Document& doc, const json::Value& v);

template <>
Result<core::UploadIntentResponse, std::string> read_ok(const json::Document& doc, const json::Value& v) {
  auto r = json::Decoder<core::UploadIntentResponse>::decode(doc, v);
  if (!r.ok()) {
    json::JsonError e = std::move(r).error();
    if (e.line == 0) {
      json::Position p = doc.position_of(v);
      e.line = p.line;
      e.column = p.column;
    }
    return err(e.text());
  }
  return std::move(r).value();
}

template <>
Result<std::optional<std::string>, std::string> read_ok(const json::Document& doc, const json::Value& v) {
  // null means the upload gave no ETag, and a string is taken as the ETag. Anything else, such as
  // 5, is refused.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return err("expected an ETag text or null" + place(doc, v));
  return std::optional<std::string>(v.get<std::string>());
}

// Items are read one by one, and the first faulty item stops the read with the RecordReader's own
// text. sha256 may be absent.
template <>
Result<std::vector<core::RemoteFileVersion>, std::string> read_ok(const json::Document& doc, const json::Value& v) {
  if (!v.is_array()) return err("expected a list of versions" + place(doc, v));
  std::vector<core::RemoteFileVersion> out;
  for (const json::Value& item : v) {
    json::RecordReader r(doc, item, "RemoteFileVersion");
    core::RemoteFileVersion one;
    one.file_id = r.required<std::string>("file_id");
    one.version = r.required<int64_t>("version");
    one.sha256 = r.optional<std::string>("sha256");
    if (r.error()) return err(r.error()->text());
    out.push_back(std::move(one));
  }
  return out;
}

// Operations that answer Unit accept only null as their ok value.
template <>
Result<Unit, std::string> read_ok(const json::Document& doc, const json::Value& v) {
  if (!v.is_null()) return err("expected null" + place(doc, v));
  return Unit{};
}

// message and retryable must both be given, while unreachable defaults to false.
Result<RemoteError, std::string> read_error(const json::Document& doc, const json::Value& v) {
  json::RecordReader r(doc, v, "RemoteError");
  RemoteError out;
  out.message = r.required<std::string>("message");
  out.retryable = r.required<bool>("retryable");
  out.unreachable = r.defaulted<bool>("unreachable", false);
  if (r.error()) return err(r.error()->text());
  return out;
}

// Reads one operation's list of answers into `into`, in list order. Answers are appended to any
// that are already scripted.
template <typename T>
ScriptResult read_answers(const json::Document& doc, const json::Value& list, std::string_view op,
                          ScriptedAnswers<T>& into) {
  const std::string where(op);
  if (!list.is_array()) return err(where + ": expected a list of answers" + place(doc, list));
  size_t index = 0;
  for (const json::Value& item : list) {
    // `at` uses the item's 0-based index. After the increment, `index` counts the items read so
    // far, which the check on "always" below depends on.
    const std::string at = where + "[" + std::to_string(index++) + "]";
    if (!item.is_object()) return err(at + ": expected an object" + place(doc, item));
    bool always = false;
    const json::Value* ok = nullptr;
    const json::Value* error = nullptr;
    // Keys are checked one by one, and an unknown key is refused at once with its position.
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (it.key() == "ok") {
        ok = &it.value();
      } else if (it.key() == "error") {
        error = &it.value();
      } else if (it.key() == "always") {
        if (!it.value().is_boolean()) return err(at + ": \"always\" must be a boolean" + place(doc, it.value()));
        always = it.value().template get<bool>();
      } else {
        return err(at + ": unknown key \"" + it.key() + "\"" + place(doc, it.value()));
      }
    }
    // True when both are missing or both are given. For example, {"ok": null, "error": {...}} is
    // refused.
    if ((ok == nullptr) == (error == nullptr)) {
      return err(at + ": give exactly one of \"ok\" and \"error\"" + place(doc, item));
    }
    // A placeholder, since both branches below overwrite it.
    typename ScriptedAnswers<T>::Answer answer = err(RemoteError{});
    if (ok != nullptr) {
      auto value = read_ok<T>(doc, *ok);
      if (!value.ok()) return err(at + ".ok: " + value.error());
      answer = std::move(value).value();
    } else {
      auto e = read_error(doc, *error);
      if (!e.ok()) return err(at + ".error: " + e.error());
      answer = err(std::move(e).value());
    }
    if (always) {
      // For a list of two, item 0 leaves index at 1, which is not 2, so an "always" on it is
      // refused.
      if (index != list.size())
        return err(at + ": an \"always\" answer must be the last of its list" + place(doc, item));
      // This becomes the fallback, which answers every call once the pushed answers are used up.
      into.always(std::move(answer));
    } else {
      into.push(std::move(answer));
    }
  }
  return Unit{};
}

}  // namespace

// Loading adds to the answers already in `fake` and never clears them. Keys are handled in
// document order, and the first faulty list stops the load.
Result<Unit, std::string> load_fake_remote_script(std::string_view script, FakeRemote& fake) {
  auto parsed = json::parse(script);
  if (!parsed.ok()) return err(parsed.error().text());
  const json::Document& doc = parsed.value();
  const json::Value& root = doc.root();
  if (!root.is_object()) return err("the script must be a JSON object" + place(doc, root));
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& op = it.key();
    const json::Value& list = it.value();
    ScriptResult r = Unit{};
    if (op == "request_upload_intent") {
      r = read_answers(doc, list, op, fake.intents);
    } else if (op == "put_blob") {
      r = read_answers(doc, list, op, fake.puts);
    } else if (op == "complete_upload") {
      r = read_answers(doc, list, op, fake.completes);
    } else if (op == "delete_remote_file") {
      r = read_answers(doc, list, op, fake.deletes);
    } else if (op == "move_remote_file") {
      r = read_answers(doc, list, op, fake.moves);
    } else if (op == "current_versions") {
      r = read_answers(doc, list, op, fake.versions);
    } else {
      // Any key that is not one of the six operations is refused, for example "put_blobs".
      return err("unknown operation \"" + op + "\"" + place(doc, list));
    }
    if (!r.ok()) return r;
  }
  return Unit{};
}

}  // namespace norvane::testing
