/*
 * Builds the French notice telling the user that a download was not saved, and raises it as a
 * notification under the module "system". download_not_saved_text fills the template's two
 * placeholders in order: first the file name, then a reason clause chosen from the failure kind.
 * announce_download_not_saved creates the notification from that text and logs a warning when it
 * cannot be raised.
 */
#include "norvane/app/download_notices.hpp"

#include <string_view>

#include "norvane/app/notifications.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/sync/fill_text.hpp"

namespace norvane::app {

namespace {

constexpr std::string_view kNotSavedText = "Le téléchargement de « {} » n'a pas été enregistré : {}.";
constexpr std::string_view kNotificationModule = "system";

// Each failure kind maps to a clause that finishes the sentence after the colon. A value outside
// the listed cases falls back to the transfer-failure clause.
std::string_view reason_text(shell::DownloadFailure why) {
  switch (why) {
    case shell::DownloadFailure::FolderOthersMayWrite:
      return "d'autres comptes peuvent modifier le dossier des téléchargements";
    case shell::DownloadFailure::FolderUnusable: return "le dossier des téléchargements ne peut pas être utilisé";
    case shell::DownloadFailure::PrivateFolder:
      return "son dossier temporaire n'a pas pu être préparé dans le dossier des téléchargements";
    case shell::DownloadFailure::Transfer: return "le transfert a échoué";
    case shell::DownloadFailure::Placement: return "il n'a pas pu être placé dans le dossier des téléchargements";
  }
  return "le transfert a échoué";
}

}  // namespace

std::string download_not_saved_text(const shell::DownloadNotSaved& download) {
  return sync::fill_text(kNotSavedText, {download.file_name, reason_text(download.why)});
}

void announce_download_not_saved(const AppHandle& app, const shell::DownloadNotSaved& download) noexcept {
  // Every exception is caught and dropped, so the noexcept promise holds. Nothing is raised before
  // setup has registered the shared state.
  try {
    AppState* state = app.state();
    if (!state) return;
    auto raised = create_notification(app, *state, kNotificationModule, kDownloadNotSavedTitle,
                                      download_not_saved_text(download));
    if (!raised.ok()) shell::log_warn("the user could not be told of a download not saved: " + raised.error());
  } catch (...) {
  }
}

}  // namespace norvane::app
