// The readers of the records that cross the remote-operation interface (the upload intent answer
// the server sends, and the two requests as the fake server reads them): any bytes must give a
// record or an error with its place, and a record read survives its own writer and a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvane/core/json.hpp"
#include "norvane/core/remote.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Record>
void round_trip(std::string_view text) {
  auto record = norvane::json::read_as<Record>(text);
  if (!record.ok()) {
    check(!record.error().message.empty());
    return;
  }
  auto written = norvane::json::dump_compact(norvane::core::to_json(record.value()));
  check(written.ok());
  auto again = norvane::json::read_as<Record>(written.value());
  check(again.ok());
  check(again.value() == record.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<norvane::core::UploadIntentResponse>(text);
  round_trip<norvane::core::UploadIntentRequest>(text);
  round_trip<norvane::core::UploadCompleteRequest>(text);
  return 0;
}
