// A download the user's click asked for that was not saved: one notice, in the centre and on the
// desktop, naming the file and saying why.
#include <gtest/gtest.h>

#include "norvane/app/download_notices.hpp"
#include "norvane/app/notifications.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

using app::testing::AppFixture;
using shell::DownloadFailure;

TEST(DownloadNotices, EachRefusalNamesTheFileAndWhyOnTheDesktopAndInTheCentre) {
  struct Case {
    DownloadFailure why;
    const char* body;
  };
  // Each reason follows a shared opening that quotes the file name between guillemets. The failure
  // kinds listed give five distinct texts.
  const Case cases[] = {
      {DownloadFailure::FolderOthersMayWrite,
       "Le téléchargement de « rapport.pdf » n'a pas été enregistré : d'autres comptes peuvent modifier le dossier "
       "des téléchargements."},
      {DownloadFailure::FolderUnusable,
       "Le téléchargement de « rapport.pdf » n'a pas été enregistré : le dossier des téléchargements ne peut pas "
       "être utilisé."},
      {DownloadFailure::PrivateFolder,
       "Le téléchargement de « rapport.pdf » n'a pas été enregistré : son dossier temporaire n'a pas pu être "
       "préparé dans le dossier des téléchargements."},
      {DownloadFailure::Transfer,
       "Le téléchargement de « rapport.pdf » n'a pas été enregistré : le transfert a échoué."},
      {DownloadFailure::Placement,
       "Le téléchargement de « rapport.pdf » n'a pas été enregistré : il n'a pas pu être placé dans le dossier des "
       "téléchargements."},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps the centre's list at exactly one record, so the size check
    // sees only this refusal.
    AppFixture f;
    // Do-not-disturb holds: a refusal the user's click just met is still shown.
    ASSERT_TRUE(f.state().preferences.with([](AppPreferences& p) { p.do_not_disturb.enabled = true; }).ok());
    // One call files the record under module "system", marks it delivered_natively, and shows a
    // desktop notification with the same body. The do-not-disturb set just above does not stop it.
    announce_download_not_saved(f.app, shell::DownloadNotSaved{"rapport.pdf", c.why});
    auto listed = f.state().notifications.read();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 1u) << c.body;
    const NotificationRecord& n = listed.value().front();
    EXPECT_EQ(n.module, "system");
    EXPECT_EQ(n.title, "Téléchargement non enregistré");
    EXPECT_EQ(n.body, c.body);
    EXPECT_TRUE(n.delivered_natively);
    const auto shown = f.shell.calls_of("notifier.notify");
    ASSERT_EQ(shown.size(), 1u) << c.body;
    EXPECT_EQ(shown[0].args["body"], c.body);
  }
}

}  // namespace
}  // namespace norvane::app
