#pragma once
// Copies a stopped pull left under its parking names (pull_space.hpp unties rings of moves that
// way), and the rows that follow them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::sync {

// A ring of moves is untied by renaming one copy to a parking name beside it, then moving its row
// there: a pull stopped between the two (the program killed) leaves the copy under the parking
// name while its row still names its old place, which holds nothing now. Such a copy, the row's
// very file by its identity (device, inode number and birth time, all recorded and equal), takes
// its row along, as the stopped pull would have: the next pull then ends that parking as it ends
// any other, and the scan never takes the copy for a rename by the user (a move of the server file
// to the parking name). Anything else under such a name is left as it is. Run before the pull's
// reconciliation and before the push's scan, on the space's folder `space_folder` (an index key);
// answers how many rows followed their copy.
core::CoreResult<size_t> settle_parked_copies(core::Connection& db, const std::filesystem::path& sync_root,
                                              const std::string& space_folder, std::string_view space_id);

}  // namespace norvane::sync
