// The page's alert() and confirm() as native message boxes, answered asynchronously.
#include "web_window.hpp"

namespace norvane::shell::gtk {

namespace {

// Runs once the box is answered: for a confirm only OK counts as confirmed, while Cancel or
// closing the box counts as refused. It then closes WebKit's dialog, drops the reference taken in
// on_script_dialog and destroys the box.
void on_box_response(GtkDialog* box, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK ? TRUE : FALSE);
  }
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

}  // namespace

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page dialogs return FALSE, so WebKit handles them itself.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // WebKitWebDriver answers the dialogs of the view it drives.
  if (w->automation) return FALSE;

  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(w->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  if (title) gtk_window_set_title(GTK_WINDOW(box), title);
  // The reference keeps the dialog alive after this handler returns so on_box_response can answer
  // it later; returning TRUE tells WebKit the dialog is handled.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_box_response), dialog);
  gtk_widget_show(box);
  return TRUE;
}

}  // namespace norvane::shell::gtk
