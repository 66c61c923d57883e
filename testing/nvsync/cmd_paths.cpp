// nvsync path / hash / percent / link: the path rules, file hashing and web links from a shell.
#include "norvane/core/hashing.hpp"
#include "norvane/core/paths.hpp"
#include "nvsync.hpp"

namespace {

using norvane::json::Value;

// An absent value becomes JSON null.
Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

int run_path(const std::vector<std::string>& args) {
  if (args.empty()) return nvsync::usage("path");
  const std::string& verb = args[0];
  if (verb == "normalize" && args.size() == 2) {
    // Prints null when the text is not accepted as a relative path.
    nvsync::print_json(opt(norvane::core::normalize_rel_path(args[1])));
    return 0;
  }
  if (verb == "trimmed" && args.size() == 3) {
    nvsync::print_json(Value(norvane::core::trimmed_rel_path(args[1], args[2])));
    return 0;
  }
  if (verb == "abs" && args.size() == 3) {
    nvsync::print_json(Value(norvane::core::local_abs_path(args[1], args[2]).string()));
    return 0;
  }
  // --create-parents is accepted only as the exact fourth argument; any other fourth argument
  // prints the usage.
  if (verb == "confined" && (args.size() == 3 || (args.size() == 4 && args[3] == "--create-parents"))) {
    auto r = args.size() == 4 ? norvane::core::confined_join_create_parents(args[1], args[2])
                              : norvane::core::confined_join(args[1], args[2]);
    // A join the confinement refuses exits 1 with its error text.
    if (!r.ok()) return nvsync::fail(r.error().text());
    nvsync::print_json(Value(r.value().string()));
    return 0;
  }
  return nvsync::usage("path");
}

// The digest and the byte count both come from one sha256_file call; exactly one FILE is required.
int run_hash(const std::vector<std::string>& args) {
  if (args.size() != 1) return nvsync::usage("hash");
  auto d = norvane::core::sha256_file(args[0]);
  if (!d.ok()) return nvsync::fail(d.error().text());
  Value out = Value::object();
  out["sha256"] = d.value().sha256;
  out["size_bytes"] = d.value().size;
  nvsync::print_json(out);
  return 0;
}

int run_percent(const std::vector<std::string>& args) {
  if (args.size() != 1) return nvsync::usage("percent");
  nvsync::print_json(Value(norvane::core::percent_encode(args[0])));
  return 0;
}

// FILE_ID is optional; null is printed when no link can be built.
int run_link(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return nvsync::usage("link");
  std::optional<std::string> file_id;
  if (args.size() == 3) file_id = args[2];
  nvsync::print_json(opt(norvane::core::web_document_link(args[0], args[1], file_id)));
  return 0;
}

}  // namespace

namespace nvsync {
// The usage text marks abs as unchecked, unlike the confined join.
const Command kPathCommand = {"path",
                              "  nvsync path normalize TEXT              canonical relative path, or null\n"
                              "  nvsync path trimmed VALUE FALLBACK      space folder name rule\n"
                              "  nvsync path abs SYNC_ROOT LOCAL_PATH    index key to disk path (unchecked)\n"
                              "  nvsync path confined ROOT KEY [--create-parents]   confined join",
                              run_path};
const Command kHashCommand = {"hash", "  nvsync hash FILE                        SHA-256 and byte count", run_hash};
const Command kPercentCommand = {
    "percent", "  nvsync percent TEXT                     percent-encoding of one component", run_percent};
const Command kLinkCommand = {"link", "  nvsync link WEB_BASE_URL SPACE_ID [FILE_ID]   web link of a document, or null",
                              run_link};
}  // namespace nvsync
