// fake-drive: the fake Drive API server as a process, for end-to-end tests.
//
//   fake-drive [--port N] [--changes-page-size N] [--seed FILE]
//              [--azurite-endpoint http://127.0.0.1:P/<account> --azurite-account NAME
//               [--azurite-container NAME]]
//
// --seed loads users, spaces and files from a JSON file (seed_file.hpp) before the server
// announces itself; a seed that does not load ends the program with its reason.
//
// The azurite account key is read from the environment (NORVANE_AZURITE_ACCOUNT_KEY), never from
// the command line, where other processes could read it. Prints "BASE_URL=http://127.0.0.1:<port>"
// as its first line, then serves until SIGTERM or SIGINT. Seed and inspect it through "/_test/".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_drive.hpp"
#include "seed_file.hpp"

int main(int argc, char** argv) {
  norvane::fake::FakeDriveOptions opt;
  norvane::fake::AzuriteBlobSettings az;
  bool use_azurite = false;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-drive: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      opt.port = std::atoi(next().c_str());
    } else if (a == "--changes-page-size") {
      opt.changes_page_size = std::atoi(next().c_str());
    } else if (a == "--seed") {
      seed = next();
    } else if (a == "--azurite-endpoint") {
      az.endpoint = next();
      use_azurite = true;
    } else if (a == "--azurite-account") {
      az.account = next();
    } else if (a == "--azurite-container") {
      az.container = next();
    } else {
      std::fprintf(stderr, "fake-drive: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (use_azurite) {
    const char* key = std::getenv("NORVANE_AZURITE_ACCOUNT_KEY");
    if (!key || !*key || az.account.empty()) {
      std::fprintf(stderr, "fake-drive: azurite needs --azurite-account and NORVANE_AZURITE_ACCOUNT_KEY\n");
      return 2;
    }
    az.account_key = key;
    opt.azurite = az;
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto drive = norvane::fake::FakeDrive::start(opt);
  if (!drive.ok()) {
    std::fprintf(stderr, "fake-drive: %s\n", drive.error().c_str());
    return 1;
  }
  if (!seed.empty()) {
    auto counts = norvane::fake::seed_from_file(*drive.value(), seed);
    if (!counts.ok()) {
      std::fprintf(stderr, "fake-drive: seed %s\n", counts.error().c_str());
      drive.value()->stop();
      return 1;
    }
    std::fprintf(stderr, "fake-drive: seeded %d user(s), %d space(s), %d file(s)\n", counts.value().users,
                 counts.value().spaces, counts.value().files);
  }
  std::printf("BASE_URL=%s\n", drive.value()->base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  drive.value()->stop();
  return 0;
}
