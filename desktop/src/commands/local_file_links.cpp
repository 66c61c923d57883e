// The commands that hand a file to the desktop: its web link on the clipboard, the web
// application in the browser, the file manager on the file or on the sync root.
#include <cerrno>

#include "norvane/commands/local_files.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/paths.hpp"

namespace norvane::commands {

namespace texts = local_file_texts;

namespace {

Result<std::string, std::string> read_web_base_url(AppState& state) {
  return state.config.with([](core::ClientConfig& c) { return c.web_base_url; });
}

}  // namespace

CommandResult copy_drive_link(CommandCall& call) {
  shell::Clipboard& clipboard = call.app().shell().clipboard();
  AppState& state = call.state();
  const std::string& local_path = call.text("localPath");
  NV_TRY(core::LocalFile row, find_local_file(state.data_dir, local_path));
  NV_TRY(std::string base, read_web_base_url(state));
  std::optional<std::string> link = core::web_document_link(base, row);
  if (!link) return err(std::string(texts::kNotUploaded));
  // The link is pasted wherever the user likes: only a web address leaves the program.
  if (!is_web_address(*link)) return err(std::string(texts::kLinkRefused));
  if (auto w = clipboard.write_text(*link); !w.ok()) return err(std::string(texts::kClipboard) + w.error());
  return json::Value(*link);
}

CommandResult open_in_norvane(CommandCall& call) {
  shell::Opener& opener = call.app().shell().opener();
  AppState& state = call.state();
  const std::string& local_path = call.text("localPath");
  NV_TRY(core::LocalFile row, find_local_file(state.data_dir, local_path));
  NV_TRY(std::string base, read_web_base_url(state));
  std::optional<std::string> address = core::web_document_link(base, row);
  // A file never uploaded has no page of its own: its space's documents page instead.
  if (!address)
    address =
        std::string(core::strip_trailing_slashes(base)) + "/documents?space=" + core::percent_encode(row.space_id);
  // The default handler of a file:// or custom-scheme address could be any program.
  if (!is_web_address(*address)) return err(std::string(texts::kLinkRefused));
  if (auto o = opener.open_url(*address); !o.ok()) return err(std::string(texts::kOpenFailed) + o.error());
  return json::Value(*address);
}

CommandResult reveal_in_file_manager(CommandCall& call) {
  shell::Opener& opener = call.app().shell().opener();
  const std::string& local_path = call.text("localPath");
  NV_TRY(std::filesystem::path root, read_sync_root(call.state()));
  auto path = core::confined_join_canonical(root, local_path);
  if (!path.ok()) {
    // A refused key or a link on the way: one answer, decided before anything outside the root
    // is looked at, so the page learns nothing about what exists there.
    const int e = path.error().os_errno;
    if (e == EINVAL || e == ELOOP) return err(std::string(texts::kPathRefused));
    return err(std::string(texts::kNoLocalCopy));
  }
  auto meta = core::fs::lstat_meta(path.value());
  if (!meta.ok() || !meta.value()) return err(std::string(texts::kNoLocalCopy));
  if (auto r = opener.reveal(path.value().string()); !r.ok()) return err(std::string(texts::kRevealFailed) + r.error());
  return json::Value(nullptr);
}

CommandResult open_sync_root(CommandCall& call) {
  shell::Opener& opener = call.app().shell().opener();
  NV_TRY(std::filesystem::path root, read_sync_root(call.state()));
  // No check that the folder exists: the file manager says so itself.
  if (auto r = opener.open_path(root.string()); !r.ok()) return err(std::string(texts::kOpenFolderFailed) + r.error());
  return json::Value(nullptr);
}

}  // namespace norvane::commands
