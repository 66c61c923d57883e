#pragma once
// The commands behind the page's local-files screen: listing the indexed files with the actions
// each offers, pinning, unpinning, asking for an evicted copy back, the file's web link, and the
// file manager. Eviction itself lives in eviction.hpp and uses the helpers declared here.
//
// Every command opens its own index connection and drops it before answering; it copies what it
// needs from AppState under one lock at a time and never holds a lock during index or shell work.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/app/state.hpp"
#include "norvane/commands/command_call.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/services.hpp"

namespace norvane::commands {

// The texts these commands answer, byte for byte.
namespace local_file_texts {
inline constexpr std::string_view kNoSyncRoot = "Dossier local non défini : choisissez un dossier";
inline constexpr std::string_view kUnknownFile = "Fichier inconnu de l'index : ";  // + path as given
inline constexpr std::string_view kAlreadyLocal = "Ce fichier a déjà une copie locale : rien à télécharger";
inline constexpr std::string_view kNotUploaded = "Ce fichier n'a pas encore été envoyé vers Norvane Drive";
inline constexpr std::string_view kClipboard = "Presse-papiers indisponible : ";
inline constexpr std::string_view kOpenFailed = "Ouverture impossible : ";
inline constexpr std::string_view kNoLocalCopy = "Le fichier n'a pas de copie locale (libéré de l'espace)";
inline constexpr std::string_view kRevealFailed = "Révélation impossible : ";
inline constexpr std::string_view kOpenFolderFailed = "Ouverture du dossier impossible : ";
// A page path that is not a plain path inside the sync root (a ".." step, a link on the way…).
// One text whatever lies behind it, so the answer says nothing about files outside the root.
inline constexpr std::string_view kPathRefused =
    "Chemin refusé : seuls les fichiers du dossier synchronisé peuvent être affichés";
// The configured web address is not an http(s) address: no link is opened or copied.
inline constexpr std::string_view kLinkRefused =
    "Adresse web refusée : seules les adresses http:// ou https:// sont prises en charge";
}  // namespace local_file_texts

// An action the page may offer for one file; each names the command that carries it out.
enum class FileAction { CopyLink, OpenInNorvane, RevealInFileManager, Download, KeepLocal, Unpin, FreeSpace };

// "copy_link", "open_in_norvane", "reveal_in_file_manager", "download", "keep_local", "unpin",
// "free_space".
std::string_view to_text(FileAction a);

// The actions of one row, in the order the page shows them (at most five). "free_space" is
// offered exactly when evict_file would not refuse the row.
std::vector<FileAction> file_actions_for(const core::LocalFile& row);
json::Value actions_json(const std::vector<FileAction>& actions);

// One element of list_local_files: the row's 13 columns, then its actions.
struct LocalFileView {
  core::LocalFile row;
  std::vector<FileAction> actions;
};
json::Value to_json(const LocalFileView& v);

// The answer of pin_file, unpin_file and download_file.
struct PinResult {
  std::string local_path;  // the argument as given
  core::PinState pin_state = core::PinState::Unpinned;
  bool needs_download = false;  // no local copy after the command; the next pull brings it back
};
json::Value to_json(const PinResult& r);

// ---- Helpers shared with eviction

// The configured sync root, copied under the config lock.
Result<std::filesystem::path, std::string> read_sync_root(AppState& state);
// The index of the data folder, opened and migrated; the CoreError text on failure.
Result<core::Connection, std::string> open_index(const std::filesystem::path& data_dir);
// The row of `local_path` (exact key) on a connection of its own, closed before returning.
Result<core::LocalFile, std::string> find_local_file(const std::filesystem::path& data_dir,
                                                     std::string_view local_path);
// "Fichier inconnu de l'index : {path}"
std::string unknown_file_text(std::string_view local_path);

// True for an absolute http:// or https:// address with a host and no control character or
// blank: the only addresses the commands open or copy.
bool is_web_address(std::string_view url);

// ---- Command bodies

// `limit` none: 500, else within 1..2000; `offset` none or negative: 0.
CommandResult list_local_files(CommandCall& call);
CommandResult drive_file_actions(CommandCall& call);
CommandResult pin_file(CommandCall& call);
CommandResult unpin_file(CommandCall& call);
// Asks for an evicted copy back: the next pull downloads it.
CommandResult download_file(CommandCall& call);
CommandResult copy_drive_link(CommandCall& call);
CommandResult open_in_norvane(CommandCall& call);
CommandResult reveal_in_file_manager(CommandCall& call);
CommandResult open_sync_root(CommandCall& call);

// The effective paging of list_local_files: limit 500 when absent, else within 1..2000; offset
// 0 when absent or negative.
int64_t effective_list_limit(std::optional<int64_t> limit);
int64_t effective_list_offset(std::optional<int64_t> offset);

}  // namespace norvane::commands
