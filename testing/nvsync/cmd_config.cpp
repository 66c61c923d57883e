// nvsync config: the client configuration from a shell.
#include <iostream>

#include "norvane/core/client_config.hpp"
#include "nvsync.hpp"

namespace {

using norvane::core::client_config_value;
using norvane::json::Value;

// Each verb needs an exact argument count; a wrong count or an unknown verb prints the usage.
int run_config(const std::vector<std::string>& args) {
  if (args.empty()) return nvsync::usage("config");
  const std::string& verb = args[0];
  if (verb == "default" && args.size() == 1) {
    nvsync::print_json(client_config_value(norvane::core::client_config_default()));
    return 0;
  }
  if (verb == "load" && args.size() == 2) {
    auto cfg = norvane::core::load_client_config(args[1]);
    // A strict load error exits through fail with its text.
    if (!cfg.ok()) return nvsync::fail(cfg.error().text());
    nvsync::print_json(client_config_value(cfg.value()));
    return 0;
  }
  // prepare always prints and exits 0, even when loading or saving failed. Its outcome is reported
  // in the printed fields, where each absent one is null and invalid_copy is a path.
  if (verb == "prepare" && args.size() == 2) {
    auto p = norvane::core::prepare_client_config(args[1]);
    Value out = Value::object();
    out["config"] = client_config_value(p.config);
    out["warnings"] = p.warnings;
    out["invalid_copy"] = p.invalid_copy ? Value(p.invalid_copy->string()) : Value(nullptr);
    out["load_error"] = p.load_error ? Value(p.load_error->text()) : Value(nullptr);
    out["save_error"] = p.save_error ? Value(p.save_error->text()) : Value(nullptr);
    nvsync::print_json(out);
    return 0;
  }
  return nvsync::usage("config");
}

}  // namespace

namespace nvsync {
const Command kConfigCommand = {
    "config",
    "  nvsync config default            the defaults (device name from HOSTNAME, else the host name)\n"
    "  nvsync config load DATA_DIR      read DATA_DIR/config.json strictly\n"
    "  nvsync config prepare DATA_DIR   the start-up step: load, repair, write back",
    run_config};
}  // namespace nvsync
