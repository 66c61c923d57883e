#pragma once
// The program's updater: reads the feed, offers only a strictly newer version, downloads its
// package over https into a private staging folder beside the program (with a size cap and stall
// detection), verifies the minisign signature against the built-in key and swaps the new program
// in. Each operation runs on a thread of its own. Checks may overlap (a check asked for while one
// runs gets that one's answer); installations run one at a time.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "norvane/shell/updater.hpp"
#include "norvane/update/feed.hpp"
#include "norvane/update/minisign.hpp"
#include "norvane/update/settings.hpp"

namespace norvane::update {

class NativeUpdater final : public shell::Updater {
 public:
  // Settings that cannot work (a feed that is not https, a key that does not parse, a running
  // version that is not a semantic version) are refused here, so a broken build shows at once.
  static Result<std::shared_ptr<NativeUpdater>, std::string> create(UpdaterSettings settings);
  ~NativeUpdater() override;

  void check(CheckDone done) override;
  void download_and_install(std::string version, EventSink on_event, InstallDone done) override;

  // Stops a running download and waits until no operation runs and none of their callbacks is
  // still being called. Later requests are refused. Call before whatever the callbacks reach is
  // destroyed.
  void shutdown();

 private:
  struct Shared;
  NativeUpdater(UpdaterSettings settings, MinisignPublicKey key, SemVer current);
  // Starts `body` on a new thread (the shared mutex held).
  void spawn(std::function<void()> body);
  void join_ended_workers();

  std::shared_ptr<Shared> shared_;
  // Operation threads, joined once they have left their body (guarded by the shared mutex): a
  // thread still ending when the process exits would leave its TLS library state behind.
  std::vector<std::thread> workers_;
};

}  // namespace norvane::update
