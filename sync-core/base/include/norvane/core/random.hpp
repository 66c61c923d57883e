#pragma once
// Random identifiers from the operating system's random source.
#include <optional>
#include <string>

namespace norvane::core {

// A new random version-4 UUID in canonical lower-case form (machine ids, notification ids, names of
// staged downloads and index backups); unset when the source fails.
std::optional<std::string> random_uuid_v4();

}  // namespace norvane::core
