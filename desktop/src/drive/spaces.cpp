#include "norvane/drive/spaces.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "norvane/core/client_config.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/http_client.hpp"
#include "norvane/drive/session.hpp"

namespace norvane::drive {

namespace {

constexpr std::chrono::seconds kSpacesTimeout{20};

constexpr const char* kClientText = "Client HTTP impossible: ";
constexpr const char* kUnreachableText = "API Drive inaccessible: ";
constexpr const char* kRefusedText = "API Drive a refusé la requête (HTTP ";
constexpr const char* kInvalidAnswerText = "Réponse API Drive invalide: ";

constexpr const char* kAllowedPolicy = "allowed";

// Keeps `spaces` as the loaded list, unless the session that `token` belonged to is over: a
// sign-out, a session end or another sign-in cleared the list meanwhile, and another account's
// spaces must not come back behind it. Serialised with those transitions.
Result<Unit, std::string> keep_for_session(const SessionContext& ctx, const std::string& token,
                                           const std::vector<DriveSpaceResponse>& spaces) {
  std::lock_guard<std::mutex> serial(session_mutex());
  NV_TRY(std::optional<std::string> current, ctx.session.access_token.read());
  if (current != token) return err(std::string(kSessionExpiredText));
  return ctx.session.spaces.with([&](std::vector<DriveSpaceResponse>& kept) { kept = spaces; });
}

}  // namespace

Result<std::vector<DriveSpaceResponse>, std::string> list_spaces(const SessionContext& ctx,
                                                                 shell::CredentialStore& store) {
  NV_TRY(std::optional<std::string> token, ctx.session.access_token.read());
  if (!token) return err(std::string(kSessionExpiredText));
  NV_TRY(std::string base, ctx.config.with([](core::ClientConfig& c) { return trim_base_url(c.api_base_url); }));

  auto client = HttpClient::create(HttpClientOptions::api(kSpacesTimeout));
  if (!client.ok()) return err(kClientText + client.error().text);

  auto answer = get_spaces(client.value(), ApiTarget{std::move(base), *token});
  if (!answer.ok()) {
    const ApiError& e = answer.error();
    switch (e.kind) {
      case ApiErrorKind::Transport:
      case ApiErrorKind::Builder: return err(kUnreachableText + e.text());
      case ApiErrorKind::Refused:
        if (e.status == 401) {
          auto ended = end_session_on_unauthorized(ctx, store, *token);
          if (!ended.ok()) return err(std::move(ended).error());
          return err(std::string(kSessionExpiredText));
        }
        return err(kRefusedText + e.status_text() + ")");
      case ApiErrorKind::Decode:
      case ApiErrorKind::Aborted: break;
    }
    return err(kInvalidAnswerText + e.text());
  }
  NV_TRY_VOID(keep_for_session(ctx, *token, answer.value()));
  return std::move(answer).value();
}

std::vector<std::string> kept_space_ids(const std::vector<DriveSpaceResponse>& spaces,
                                        const std::vector<std::string>& wanted) {
  const std::unordered_set<std::string> wanted_ids(wanted.begin(), wanted.end());
  std::vector<std::string> kept;
  for (const DriveSpaceResponse& s : spaces) {
    if (s.sync_policy == kAllowedPolicy && wanted_ids.count(s.id)) kept.push_back(s.id);
  }
  return kept;
}

Result<std::vector<std::string>, std::string> select_spaces(const SessionContext& ctx,
                                                            const std::vector<std::string>& wanted) {
  NV_TRY(std::vector<DriveSpaceResponse> spaces, ctx.session.spaces.read());
  if (spaces.empty()) return err(std::string(kLoadSpacesFirstText));
  std::vector<std::string> kept = kept_space_ids(spaces, wanted);

  auto config = ctx.config.lock();
  if (!config.ok()) return err(std::move(config).error());
  // Memory first: the next cycle uses the new selection even when the file cannot be written. The
  // lock stays held across the save so that readers of the configuration wait for it.
  config.value()->selected_space_ids = kept;
  auto saved = core::save_client_config(ctx.data_dir, config.value().value());
  config.value().unlock();
  if (!saved.ok()) return err(saved.error().text());
  return kept;
}

}  // namespace norvane::drive
