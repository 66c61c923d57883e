// The program: the application's start-up on the GTK platform.
#include <cstdlib>
#include <string>
#include <vector>

#include "norvane/app/run.hpp"
#include "norvane/shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  norvane::shell::gtk::GtkShellOptions options;
  options.data_dir = norvane::app::default_data_dir();
  options.argv.assign(argv, argv + argc);
  // Debug builds only (the shell ignores it otherwise): the page from `npm run dev`.
  const char* dev = std::getenv("NORVANE_DEV_SERVER");
  options.use_dev_server = dev && std::string(dev) == "1";

  int status = 0;
  {
    norvane::shell::gtk::GtkShell shell(std::move(options));
    status = norvane::app::run(shell);
    if (shell.restart_requested()) return shell.exec_restart();
  }
  return status;
}
