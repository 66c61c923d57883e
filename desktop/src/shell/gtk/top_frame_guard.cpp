// The content blockers that hold each view's top frame: compiled once per set of rules by
// WebKit (it keeps them in a folder of its own), shared by every view with the same origins.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "navigation.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::shell::gtk {

// Held through a shared_ptr so that a compilation still running when the guard is destroyed finds,
// through its weak_ptr, that the state is gone.
struct TopFrameGuard::State {
  WebKitUserContentFilterStore* store = nullptr;
  std::map<std::string, WebKitUserContentFilter*> compiled;  // by identifier
  // Views waiting for rules being compiled (the managers are referenced while they wait).
  std::map<std::string, std::vector<std::pair<WebKitUserContentManager*, std::function<void()>>>> waiting;

  // Drops every reference this state holds: one per compiled filter, one per waiting manager, and
  // the store.
  ~State() {
    for (auto& [id, filter] : compiled) webkit_user_content_filter_unref(filter);
    for (auto& [id, views] : waiting)
      for (auto& [content, then] : views) g_object_unref(content);
    if (store) g_object_unref(store);
  }
};

namespace {

struct Compilation {
  std::weak_ptr<TopFrameGuard::State> state;
  std::string id;
};

// Ends one save. On success the filter is cached under its id; on failure the error is only
// logged. Either way, every view waiting on that id gets the filter (when there is one) and then
// runs its `then`, so pages still load when compilation fails.
void on_compiled(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Compilation> job(static_cast<Compilation*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  // If the guard is gone by now, the result is dropped and no waiting `then` is run.
  auto state = job->state.lock();
  if (!state) {
    if (filter) webkit_user_content_filter_unref(filter);
    if (error) g_error_free(error);
    return;
  }
  if (filter) {
    state->compiled[job->id] = filter;
  } else {
    shell::log_error(std::string("cannot compile the top-frame content blocker; only the response and commit checks "
                                 "hold the top frame: ") +
                     (error && error->message ? error->message : "unknown failure"));
  }
  if (error) g_error_free(error);
  // The list is moved out and erased before the callbacks run. A `then` that calls install again
  // for the same id therefore hits the cache, or starts a new list, instead of joining this one.
  auto views = std::move(state->waiting[job->id]);
  state->waiting.erase(job->id);
  for (auto& [content, then] : views) {
    if (filter) webkit_user_content_manager_add_filter(content, filter);
    g_object_unref(content);
    then();
  }
}

}  // namespace

TopFrameGuard::TopFrameGuard(std::filesystem::path store_dir) : state_(std::make_shared<State>()) {
  if (auto made = core::fs::create_dir_private(store_dir); !made.ok())
    shell::log_error("cannot create " + store_dir.string() + ": " + made.error().text());
  state_->store = webkit_user_content_filter_store_new(store_dir.c_str());
}

TopFrameGuard::~TopFrameGuard() = default;

void TopFrameGuard::install(WebKitUserContentManager* content, const std::string& rules, std::function<void()> then) {
  // The id is the first 16 hex digits of the rules' SHA-256, so equal rules share one compiled
  // filter.
  const std::string id = "top-frame-" + core::sha256_hex(rules).substr(0, 16);
  if (auto it = state_->compiled.find(id); it != state_->compiled.end()) {
    webkit_user_content_manager_add_filter(content, it->second);
    then();
    return;
  }
  auto& views = state_->waiting[id];
  views.emplace_back(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)), std::move(then));
  // Only the first view for an id starts a compilation; later views wait in the list for
  // on_compiled.
  if (views.size() > 1) return;  // already being compiled
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(state_->store, id.c_str(), source, nullptr, &on_compiled,
                                        new Compilation{state_, id});
  g_bytes_unref(source);
}

}  // namespace norvane::shell::gtk
