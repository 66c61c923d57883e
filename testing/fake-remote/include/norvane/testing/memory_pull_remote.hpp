#pragma once
// An in-memory Drive server behind the pull's remote interface, so the pull's rules
// (reconciliation, downloads, feed) are tested without sockets; the wire itself is tested against
// the fake Drive server.
//
//   MemoryPullRemote remote;
//   remote.add_space({"sp1", "Documents", "docs", "allowed"});
//   std::string id = remote.put("sp1", "/a.txt", "hello");   // version 1
//   remote.put("sp1", "/a.txt", "hello again");                // same id, version 2
//   remote.move(id, "/b.txt");
//   remote.fail_next(MemoryPullRemote::Call::Link, MemoryPullRemote::refused(503));
//   sync::PullContext ctx{remote, db, root, remote.space("sp1"), observer};
//
// Every change adds an event to the space's feed. A download link names one stored version: a
// file changed after its link was handed out still serves the content of that link.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/drive/pull_remote.hpp"

namespace norvane::testing {

class MemoryPullRemote final : public drive::PullRemote {
 public:
  enum class Call { Spaces, Tree, Changes, Link, Blob };

  struct File {
    std::string id;
    std::string space_id;
    std::string path;
    std::optional<std::string> folder_id;
    int64_t version = 1;
    std::string status = "active";
    std::string blob;  // key of the current content
    // What the tree says when a test wants it to lie (the stored content is what a download gets).
    std::optional<std::optional<std::string>> tree_sha256;  // set to none: no digest in the tree
    std::optional<int64_t> tree_size;
  };

  // Failures shaped as the wire layer gives them.
  static drive::ApiError refused(int status);
  static drive::ApiError unreachable();
  static drive::ApiError undecodable();

  void add_space(drive::ApiSpace space) { spaces_.push_back(std::move(space)); }
  drive::ApiSpace space(std::string_view id) const;

  // A new file at `path`, or a new version of the active file there (same id). Returns the id.
  std::string put(const std::string& space_id, const std::string& path, const std::string& content);
  // A new version of the file `id` wherever it is.
  void update(const std::string& id, const std::string& content);
  void move(const std::string& id, const std::string& new_path);
  void remove(const std::string& id);
  // Any change to a file record (status, tree lies); adds an event.
  void edit(const std::string& id, const std::function<void(File&)>& change);

  const File* file(const std::string& id) const;
  const File* file_at(const std::string& space_id, const std::string& path) const;
  std::string content(const std::string& id) const;
  static std::string sha256_of(const std::string& content);

  // The next `times` calls of `call` fail with `error` (after the call is logged).
  void fail_next(Call call, drive::ApiError error, int times = 1);
  // Runs once the blob's answer head went to the sink and before its body: a test changes the
  // disk here, as another program would during a transfer.
  std::function<void(const std::string& file_id)> during_blob;
  // Events per changes page.
  int changes_page_size = 100;

  size_t count(Call call) const;
  void clear_calls() { calls_.clear(); }

  drive::ApiResult<std::vector<drive::ApiSpace>> spaces() override;
  drive::ApiResult<drive::ApiTreeResponse> tree(std::string_view space_id) override;
  drive::ApiResult<drive::ApiChangesResponse> changes(std::string_view space_id, int64_t since_event_id) override;
  drive::ApiResult<drive::ApiDownloadUrlResponse> download_link(const std::string& file_id) override;
  drive::ApiResult<drive::HttpResponseHead> download_blob(const std::string& url, drive::DownloadSink& sink) override;

 private:
  struct Event {
    int64_t id;
    std::string space_id;
  };
  std::optional<drive::ApiError> injected(Call call);
  std::string store_blob(const std::string& content);
  void add_event(const std::string& space_id);

  std::vector<drive::ApiSpace> spaces_;
  std::vector<std::string> order_;  // file ids in creation order (the tree's order)
  std::map<std::string, File> files_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, std::string> links_;  // url -> (file id) for during_blob
  std::vector<Event> events_;
  std::map<Call, std::deque<drive::ApiError>> faults_;
  std::vector<Call> calls_;
  int64_t next_id_ = 1;
};

}  // namespace norvane::testing
