// The change feed: the cursor rule page by page, a feed read over several pages, and a server
// that keeps answering `has_more` without moving.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pull_fixture.hpp"

namespace norvane::pull_test {
namespace {

// Builds a change page whose events carry only their ids.
drive::ApiChangesResponse page(int64_t last, std::vector<int64_t> ids, bool more) {
  drive::ApiChangesResponse p;
  p.last_event_id = last;
  for (int64_t id : ids) p.events.push_back({id});
  p.has_more = more;
  return p;
}

// The cases show the rule: max_event_id is the largest of the cursor and the page's ids; with more
// pages the next cursor is that value, and on the last page it is also raised to the server's
// last_event_id if that is higher, never lowered.
TEST(FeedStep, CursorFollowsThePage) {
  struct Case {
    const char* name;
    int64_t cursor;
    drive::ApiChangesResponse page;
    int64_t max_event, next;
  };
  const Case cases[] = {
      {"last page: the server's newest id wins", 10, page(15, {11, 12}, false), 12, 15},
      {"more pages: the page's largest id", 10, page(99, {11, 20, 14}, true), 20, 20},
      {"more pages without events: no progress", 10, page(99, {}, true), 10, 10},
      {"server behind the cursor: the cursor stays", 10, page(5, {}, false), 10, 10},
      {"negative ids compare signed", -5, page(-7, {-6}, false), -6, -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sync::FeedStep s = sync::feed_step(c.cursor, c.page);
    EXPECT_EQ(s.max_event_id, c.max_event);
    EXPECT_EQ(s.next_cursor, c.next);
  }
}

class PagedFeedTest : public PullTest {
 protected:
  // Two events per page, so five seeded files need three feed requests.
  PagedFeedTest() { drive_options.changes_page_size = 2; }
};

TEST_F(PagedFeedTest, FeedIsReadPageByPageThenAStuckFeedFailsTheSpace) {
  drive->add_space({"sp1", "Documents", "docs"});
  for (int i = 0; i < 5; ++i) seed("sp1", "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  pull();
  ASSERT_EQ(progress().phase, "done");

  std::vector<std::string> queries;
  for (const auto& r : drive->requests(Route::Changes)) queries.push_back(r.query);
  // Each request resumes from the largest id of the page before (0, 2, 4); the third page is the
  // last, so the cursor ends at the server's id, 5.
  EXPECT_EQ(queries, (std::vector<std::string>{"space_id=sp1&since_event_id=0", "space_id=sp1&since_event_id=2",
                                               "space_id=sp1&since_event_id=4"}));
  EXPECT_EQ(cursor("sp1"), 5);
  EXPECT_EQ(progress().last_event_id, 5);

  // A server that says "more" without giving anything newer.
  seed("sp1", "/late.txt", "late");
  // The stuck page says more but brings no event, so feed_step gives no progress and the space
  // fails after a single request instead of looping, with the cursor left at 5.
  fake::Fault stuck;
  stuck.route = Route::Changes;
  stuck.times = 0;
  stuck.status = 200;
  stuck.body = R"({"last_event_id":500,"events":[],"has_more":true})";
  drive->add_fault(stuck);
  drive->clear_requests();
  pull();

  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.last_error, "[Documents] pagination changes sans progression");
  EXPECT_EQ(count(Route::Changes), 1u);
  EXPECT_EQ(cursor("sp1"), 5);
  // The tree download of the new file ran before the feed failed, so it is on disk even though the
  // space failed.
  EXPECT_EQ(read_file(root / "docs/late.txt"), "late");  // the downloads came first
  EXPECT_TRUE(logged("Cycle de réception terminé (error) : 1 téléchargé(s), 5 à jour, 1 échec(s)"));
  EXPECT_TRUE(logged("[Documents] pagination changes sans progression"));
  auto notes = notifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front().title, "Norvane Drive : réception à vérifier");
  EXPECT_EQ(notes.front().body, "1 fichier(s) reçu(s), 5 à jour, 1 échec(s). Ouvrez le diagnostic sync.");
  EXPECT_FALSE(fx.state().offline.read().value());
  // Faults are cleared so the fixture is left with a plain fake server.
  drive->clear_faults();
}

}  // namespace
}  // namespace norvane::pull_test
