// nvsync scan DB SYNC_ROOT FOLDER SPACE_ID: scans one space's folder into the index and prints
// the report as JSON (fields in the report's order).
#include "norvane/core/index.hpp"
#include "norvane/core/scanner.hpp"
#include "nvsync.hpp"

namespace {

using norvane::json::Value;

Value report_json(const norvane::core::ScanReport& r) {
  Value errors = Value::array();
  for (const auto& e : r.errors) errors.push_back(e);
  Value v = Value::object();
  v["errors"] = std::move(errors);
  v["scanned"] = r.scanned;
  v["new_files"] = r.new_files;
  v["modified_files"] = r.modified_files;
  v["unchanged_files"] = r.unchanged_files;
  v["ignored"] = r.ignored;
  v["queued"] = r.queued;
  return v;
}

int run(const std::vector<std::string>& args) {
  if (args.size() != 4) return nvsync::usage("scan");
  auto conn = norvane::core::open_and_migrate(args[0]);
  if (!conn.ok()) return nvsync::fail(conn.error().text());
  auto report = norvane::core::scan_sync_root(conn.value(), args[1], args[2], args[3]);
  if (!report.ok()) return nvsync::fail(report.error().text());
  nvsync::print_json(report_json(report.value()));
  return 0;
}

}  // namespace

namespace nvsync {
const Command kScanCommand = {"scan", "  nvsync scan DB SYNC_ROOT FOLDER SPACE_ID", run};
}  // namespace nvsync
