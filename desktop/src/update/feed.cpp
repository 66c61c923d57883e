/*
 * Turns the update feed's JSON text into an UpdateFeed, or into the text of the first fault found.
 * read_feed parses the document, reads the top-level fields, checks that the version is semantic,
 * then passes each platforms entry to read_package, which keeps an https address and a parsed
 * minisign signature. Errors name the offending value's line and column.
 */
#include "norvane/update/feed.hpp"

#include "norvane/core/json.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::update {

// Chosen at compile time: an architecture without a key stops the build.
std::string current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif
}

std::string release_comment(const std::string& version) {
  return "norvane-drive " + version + " " + current_platform();
}

namespace {

// Wraps the message in a JsonError at the line and column of `at`, so it reads like the parser's
// own errors.
std::string placed(const json::Document& doc, const json::Value& at, const std::string& message) {
  json::Position p = doc.position_of(at);
  return json::JsonError{message, p.line, p.column}.text();
}

Result<FeedPackage, std::string> read_package(const json::Document& doc, const json::Value& v,
                                              const std::string& platform) {
  if (!v.is_object()) return err(placed(doc, v, "la plateforme " + platform + " n'est pas un objet"));
  json::RecordReader r(doc, v, "FeedPackage");
  FeedPackage pkg;
  pkg.url = r.required<std::string>("url");
  std::string signature = r.required<std::string>("signature");
  // The reader's errors are checked once, after both fields are read and before the address is
  // inspected.
  if (auto e = r.error()) return err(e->text());
  // Packages come over https only, whatever the HTTP layer would allow for loopback hosts.
  if (pkg.url.rfind("https://", 0) != 0 || drive::url_refusal(pkg.url)) {
    return err(placed(doc, v, "l'adresse du paquet " + drive::redact_url(pkg.url) + " n'est pas une adresse https"));
  }
  // A signature that fails to parse is reported at the platform's object.
  auto sig = parse_signature(signature);
  if (!sig.ok()) return err(placed(doc, v, sig.error()));
  pkg.signature = std::move(sig).value();
  return pkg;
}

}  // namespace

Result<UpdateFeed, std::string> read_feed(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return err(parsed.error().text());
  const json::Document& doc = parsed.value();
  const json::Value& root = doc.root();
  if (!root.is_object()) return err(placed(doc, root, json::mismatch(root, "struct UpdateFeed").message));
  json::RecordReader r(doc, root, "UpdateFeed");
  UpdateFeed feed;
  feed.version_text = r.required<std::string>("version");
  feed.notes = r.optional<std::string>("notes");
  feed.pub_date = r.optional<std::string>("pub_date");
  const json::Value* platforms = r.member("platforms");
  // Guarded by r.ok() so that an earlier field error stays the one reported.
  if (r.ok() && !platforms) r.fail(root, "missing field `platforms`");
  if (auto e = r.error()) return err(e->text());
  auto version = parse_semver(feed.version_text);
  if (!version) {
    return err(placed(doc, root["version"], "version « " + feed.version_text + " » : pas une version sémantique"));
  }
  feed.version = *version;
  // platforms is never null here: a missing member already returned through r.error().
  if (!platforms->is_object()) return err(placed(doc, *platforms, json::mismatch(*platforms, "a map").message));
  // The first bad package ends the read, and no partial feed is returned.
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    auto pkg = read_package(doc, it.value(), it.key());
    if (!pkg.ok()) return err(std::move(pkg).error());
    feed.platforms.emplace(it.key(), std::move(pkg).value());
  }
  return feed;
}

}  // namespace norvane::update
