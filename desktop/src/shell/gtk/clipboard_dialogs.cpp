/*
 * Runs clipboard writes, message boxes and the folder chooser on the GTK event loop. write_text
 * goes through loop_.call, while message and choose_folder post work and answer later through
 * done, with false or nothing when the loop refuses the post. Each dialog gets a heap job holding
 * a copy of the callback; its response handler owns it, releases the dialog, then calls done.
 */
#include <cstdlib>

#include "desktop_services.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

ShellStatus GtkClipboardService::write_text(const std::string& text) {
  return loop_.call(
      [&text]() -> ShellStatus {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return err(std::string("no clipboard on this display"));
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Hand the text to a clipboard manager, if the session has one, so it outlives us.
        gtk_clipboard_store(clipboard);
        return ok_status();
      },
      ShellStatus(err(std::string("the event loop has ended"))));
}

namespace {

struct MessageJob {
  std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the job made at connect time, so it is freed when this handler returns.
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Only OK and Yes accept; Cancel, No, or closing the window (a delete-event response) give
  // false.
  job->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

struct FolderJob {
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog* chooser, gint response, gpointer data) {
  std::unique_ptr<FolderJob> job(static_cast<FolderJob*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    // The name is copied before g_free releases GTK's string; with no name, chosen stays empty
    // even on accept.
    if (name) chosen = name;
    g_free(name);
  }
  g_object_unref(chooser);
  job->done(std::move(chosen));
}

}  // namespace

void GtkDialogs::message(const MessageBox& box, std::function<void(bool accepted)> done) {
  // Shared so the posted lambda can be copied and the callback is still reachable here if posting
  // fails.
  auto job = std::make_shared<std::function<void(bool)>>(std::move(done));
  bool posted = loop_.post([this, box, job]() {
    // Error and Warning win; otherwise an Ok-only box is informational and any box that asks a
    // choice is a question.
    GtkMessageType type = box.kind == MessageKind::Error      ? GTK_MESSAGE_ERROR
                          : box.kind == MessageKind::Warning  ? GTK_MESSAGE_WARNING
                          : box.buttons == MessageButtons::Ok ? GTK_MESSAGE_INFO
                                                              : GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = box.buttons == MessageButtons::Ok         ? GTK_BUTTONS_OK
                             : box.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                       : GTK_BUTTONS_YES_NO;
    GtkWidget* dialog =
        gtk_message_dialog_new(windows_.active_window(), GTK_DIALOG_MODAL, type, buttons, "%s", box.message.c_str());
    if (!box.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    // Each dialog gets its own heap copy of the callback, freed by on_message_response.
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageJob{*job});
    gtk_widget_show(dialog);
  });
  // Post refused: the box is never shown and counts as declined.
  if (!posted) (*job)(false);
}

void GtkDialogs::choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  auto job = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
#ifdef NORVANE_GTK_TEST_HOOKS
  // A test of the real program cannot click through the desktop's file chooser: it names the
  // folder the "user" picks. The answer still comes from the loop, as the dialog's would.
  if (const char* fixed = std::getenv("NORVANE_TEST_CHOSEN_FOLDER"); fixed && *fixed) {
    std::string chosen(fixed);
    if (!loop_.post([job, chosen]() { (*job)(chosen); })) (*job)(std::nullopt);
    return;
  }
#endif
  bool posted = loop_.post([this, title, job]() {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), windows_.active_window(),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), new FolderJob{*job});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Nothing is chosen when the chooser could not even be posted.
  if (!posted) (*job)(std::nullopt);
}

}  // namespace norvane::shell::gtk
