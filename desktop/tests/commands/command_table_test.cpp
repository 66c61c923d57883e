// The program's command table: each command the pages call has one row, with its body.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "norvane/commands/command_table.hpp"

namespace norvane::commands {
namespace {

// The commands the pages of the program call, 37 in all.
constexpr const char* kProgramCommands[] = {
    "notify",
    "clear_notifications",
    "mark_notifications_read",
    "list_notifications",
    "set_do_not_disturb",
    "get_preferences",
    "set_preferences",
    "get_config",
    "select_spaces",
    "set_sync_root",
    "sync_status",
    "logout",
    "get_saved_session",
    "login_real",
    "list_spaces_real",
    "open_pwa_window",
    "reset_pwa_session",
    "open_quillo",
    "run_pull_sync",
    "pull_progress",
    "run_push_sync",
    "push_progress",
    "get_sync_logs",
    "export_sync_logs",
    "clear_sync_logs",
    "list_local_files",
    "drive_file_actions",
    "copy_drive_link",
    "open_in_norvane",
    "reveal_in_file_manager",
    "open_sync_root",
    "download_file",
    "pin_file",
    "unpin_file",
    "evict_file",
    "set_sync_paused",
    "get_sync_paused",
};

// The length is asserted first, so adding or dropping an entry in kProgramCommands fails here
// before any lookup. Each name is then looked up with find_command, and a null row is reported
// with the missing name.
TEST(CommandTable, EveryCommandOfTheProgramHasARow) {
  ASSERT_EQ(std::size(kProgramCommands), 37u);
  for (const char* name : kProgramCommands) EXPECT_NE(find_command(command_table(), name), nullptr) << name;
}

// Checks the table from the other side: every row must name a listed command and appear once,
// because set::insert returns false for a second row with the same name. Every row must also carry
// a non-null body.
TEST(CommandTable, RowsAreTheProgramsOnceEachWithABodyAndFourRunAsTasks) {
  const std::set<std::string> program(std::begin(kProgramCommands), std::end(kProgramCommands));
  std::set<std::string> names;
  std::set<std::string> async;
  for (const CommandSpec& c : command_table()) {
    EXPECT_TRUE(program.count(c.name)) << c.name << " is not a command of the program";
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " has two rows";
    EXPECT_TRUE(c.body) << c.name;
    if (c.run == RunKind::Async) async.insert(c.name);
  }
  // Whole sets are compared, so an extra Async row or a missing one both fail.
  EXPECT_EQ(async, (std::set<std::string>{"login_real", "list_spaces_real", "run_pull_sync", "run_push_sync"}));
}

}  // namespace
}  // namespace norvane::commands
