#pragma once
// What the user's clicks in one window allow it to download.
//
// A click allows what its own navigation becomes, once and for a short time: the address it asked
// for, and each address a server redirected that very load to from an address the click already
// allowed. A redirect seen in any other load (another frame's, a hidden one's, even one that asked
// for the same address) allows nothing, and nothing renews an allowance: the first answer the
// click's navigation gets spends it, whether that answer is shown or saved.
//
// A click on an address with a fragment allows nothing. On an in-page anchor ("#conditions") it
// moves within the document it was made in and loads nothing, so an allowance for the document's
// address would go to whatever load of that address came next: the document's reload by script,
// a hidden frame, a link clicked by script. The engine tells neither which frame a navigation is
// for nor what document that frame holds (a script may also change its address without a load),
// so such a move cannot be told from a link to another document with a fragment; that rare link
// is refused too.
//
// The engine says which load a redirect belongs to (a web resource and its "sent-request"), but
// not which load a response decision or a download belongs to: those are matched by address
// against the loads' chains, and each allowance is taken once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::shell::gtk {

class ClickEntitlements {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a click allows anything: its navigation's first answer comes well within it, even
  // from a slow server.
  static constexpr std::chrono::seconds kLife{30};
  // Clicks kept at most (the oldest goes first).
  static constexpr std::size_t kMostClicks = 16;

  // The user's click asked for `uri` (a navigation with a user gesture, not a redirect); nothing
  // when `uri` has a fragment.
  void clicked(std::string_view uri, Clock::time_point now);

  // A load of `uri` starts. The oldest live click of that address that no load has taken becomes
  // this load's; answers the load's number, 0 when no click asked for it.
  std::uint64_t load_started(std::string_view uri, Clock::time_point now);

  // Load `load` (a number load_started gave) was redirected from `from` to `to`: `to` is allowed
  // when `from` is an address the same click already allowed.
  void redirected(std::uint64_t load, std::string_view from, std::string_view to, Clock::time_point now);

  // The load ended without an answer to decide on (failed, or done): its click allows no more.
  void load_ended(std::uint64_t load);

  // A navigation's answer from `uri` is decided: whether a live click allowed that address. The
  // click is spent.
  bool take_response(std::string_view uri, Clock::time_point now);

  // The answer from `uri` that take_response allowed is to be saved: the one download of `uri`
  // that follows is allowed.
  void allow_download(std::string_view uri, Clock::time_point now);

  // A download of `uri` starts: allowed once after allow_download, or when a live click asked
  // for that very address and no load took it (the engine downloads a `download` link without a
  // load or a response decision of its own).
  bool take_download(std::string_view uri, Clock::time_point now);

 private:
  struct Click {
    Clock::time_point at;
    std::uint64_t load = 0;            // 0 until a load takes it
    std::vector<std::string> allowed;  // the click's address, then each redirect of its load
  };
  struct Download {
    Clock::time_point at;
    std::string uri;
  };

  void forget_old(Clock::time_point now);

  std::vector<Click> clicks_;
  std::vector<Download> downloads_;
  std::uint64_t next_load_ = 1;
};

}  // namespace norvane::shell::gtk
