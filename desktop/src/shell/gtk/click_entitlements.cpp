/*
 * Keeps the short-lived allowances a window's user clicks grant. clicked records an address, and
 * load_started binds the oldest unbound click of that address to a new load number. redirected
 * extends that load's chain, and take_response or take_download spends one allowance. Each call
 * given the time first drops entries older than kLife, and addresses are compared without their
 * fragment.
 */
#include "click_entitlements.hpp"

#include <algorithm>

namespace norvane::shell::gtk {

namespace {

// A fragment is never sent: a load, a redirect and an answer name their address without it.
std::string_view sent_part(std::string_view uri) { return uri.substr(0, uri.find('#')); }

bool allows(const std::vector<std::string>& allowed, std::string_view uri) {
  return std::find(allowed.begin(), allowed.end(), sent_part(uri)) != allowed.end();
}

}  // namespace

void ClickEntitlements::forget_old(Clock::time_point now) {
  // Only strictly older than kLife goes, so an entry exactly 30 s old still counts.
  std::erase_if(clicks_, [now](const Click& c) { return now - c.at > kLife; });
  std::erase_if(downloads_, [now](const Download& d) { return now - d.at > kLife; });
}

void ClickEntitlements::clicked(std::string_view uri, Clock::time_point now) {
  forget_old(now);
  if (uri.find('#') != std::string_view::npos) return;  // perhaps a move within the document: no load
  // At 16 clicks the front one makes room; it is the oldest, since new clicks are appended.
  if (clicks_.size() >= kMostClicks) clicks_.erase(clicks_.begin());
  clicks_.push_back(Click{now, 0, {std::string(uri)}});
}

std::uint64_t ClickEntitlements::load_started(std::string_view uri, Clock::time_point now) {
  forget_old(now);
  for (Click& c : clicks_) {
    // Clicks are appended in time order, so the first unbound match is the oldest; next_load_
    // starts at 1, so a taken click never has load 0.
    if (c.load == 0 && c.allowed.front() == sent_part(uri)) {
      c.load = next_load_++;
      return c.load;
    }
  }
  return 0;
}

void ClickEntitlements::redirected(std::uint64_t load, std::string_view from, std::string_view to,
                                   Clock::time_point now) {
  forget_old(now);
  if (load == 0) return;
  for (Click& c : clicks_) {
    if (c.load == load && allows(c.allowed, from)) {
      if (!allows(c.allowed, to)) c.allowed.emplace_back(sent_part(to));
      return;
    }
  }
}

void ClickEntitlements::load_ended(std::uint64_t load) {
  if (load == 0) return;
  std::erase_if(clicks_, [load](const Click& c) { return c.load == load; });
}

bool ClickEntitlements::take_response(std::string_view uri, Clock::time_point now) {
  forget_old(now);
  auto it = std::find_if(clicks_.begin(), clicks_.end(), [uri](const Click& c) { return allows(c.allowed, uri); });
  if (it == clicks_.end()) return false;
  clicks_.erase(it);
  return true;
}

void ClickEntitlements::allow_download(std::string_view uri, Clock::time_point now) {
  forget_old(now);
  downloads_.push_back(Download{now, std::string(sent_part(uri))});
}

bool ClickEntitlements::take_download(std::string_view uri, Clock::time_point now) {
  forget_old(now);
  auto d =
      std::find_if(downloads_.begin(), downloads_.end(), [uri](const Download& x) { return x.uri == sent_part(uri); });
  if (d != downloads_.end()) {
    downloads_.erase(d);
    return true;
  }
  // Falls back only to a click no load took, matched on its own asked-for address, and spends it.
  auto c = std::find_if(clicks_.begin(), clicks_.end(),
                        [uri](const Click& x) { return x.load == 0 && x.allowed.front() == sent_part(uri); });
  if (c == clicks_.end()) return false;
  clicks_.erase(c);
  return true;
}

}  // namespace norvane::shell::gtk
