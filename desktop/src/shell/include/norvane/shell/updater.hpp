#pragma once
// Self-update, as the page's update flow asks for it: is a newer version offered, then download,
// verify and install that version. The backends serve it to the main window's page
// ("plugin:updater|check", "plugin:updater|download_and_install"); the program gives them the
// implementation (the feed, the signature check and the installation are not the platform's).
//
// Failures are French sentences the page shows after "Mise à jour impossible : ".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "norvane/core/result.hpp"

namespace norvane::shell {

// A version the feed offers, strictly newer than the running one.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// What a download reports, in this order: one Started, any number of Progress, one Finished
// (sent once the package is downloaded, before it is verified and installed).
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<uint64_t> content_length;  // Started: the announced length, when there is one
  uint64_t chunk_length = 0;               // Progress: bytes received since the previous event
};

class Updater {
 public:
  using CheckDone = std::function<void(Result<std::optional<UpdateOffer>, std::string>)>;
  using InstallDone = std::function<void(Result<Unit, std::string>)>;
  using EventSink = std::function<void(const DownloadEvent&)>;

  virtual ~Updater() = default;

  // Reads the feed: none when no strictly newer version is offered. Runs in the background;
  // `done` is called once, on another thread.
  virtual void check(CheckDone done) = 0;

  // Downloads `version` (the one `check` offered; any other is refused), verifies its signature
  // and installs it in place of the running program, which keeps running the old version until
  // it restarts. `on_event` and `done` are called on another thread; nothing is installed when
  // `done` reports a failure.
  //
  // Checks may overlap: a check asked for while another runs gets that one's answer. Installations
  // run one at a time: one asked for while another runs is refused at once (through `done`) and
  // does not disturb the running one.
  virtual void download_and_install(std::string version, EventSink on_event, InstallDone done) = 0;
};

}  // namespace norvane::shell
