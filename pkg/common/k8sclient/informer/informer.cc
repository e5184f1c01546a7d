/*
 * Keeps the cache in step by alternating two steps on one reflector thread: Relist replaces the
 * whole cache, then Loop feeds watch events to Apply until the version expires. Both change the
 * cache and its resourceVersion under cacheMu_, let go of it, and only then call handlers under
 * handlersMu_. AddEventHandler takes those two locks nested, handlers first, so cacheMu_ must not
 * be held while waiting for handlersMu_. watchMu_ guards the life cycle: the thread, the timer,
 * the current watcher and the stop flag.
 */
#include "pkg/common/k8sclient/informer/informer.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/common/logger/log.h"

namespace taskweave::common::k8sclient::informer {

// timers_ is a reference chosen from options_, which is declared earlier in the class and so
// already set. A timer service passed in must outlive the informer.
SharedInformer::SharedInformer(std::shared_ptr<Client> client, const Resource& resource,
                               InformerOptions options)
    : client_(std::move(client)),
      resource_(resource),
      options_(std::move(options)),
      timers_(options_.timers != nullptr ? *options_.timers
                                         : concurrency::TimerService::Default()) {}

SharedInformer::~SharedInformer() { Stop(); }

ResourceEventHandler FilteringResourceEventHandler(
    std::function<bool(const nlohmann::json&)> filter, ResourceEventHandler handler) {
  // The three callbacks share one filter and one handler through these pointers, so copying the
  // returned handler does not copy them or split any state they hold.
  auto f = std::make_shared<const std::function<bool(const nlohmann::json&)>>(std::move(filter));
  auto h = std::make_shared<const ResourceEventHandler>(std::move(handler));
  // A null object counts as not passing.
  auto passes = [f](const ObjectPtr& obj) { return obj != nullptr && (*f)(*obj); };
  ResourceEventHandler out;
  out.OnAdd = [h, passes](const ObjectPtr& obj) {
    if (passes(obj) && h->OnAdd) h->OnAdd(obj);
  };
  out.OnUpdate = [h, passes](const ObjectPtr& oldObj, const ObjectPtr& newObj) {
    // The filter is run on the old state again instead of remembering its earlier answer. It must
    // therefore depend on the object alone, or adds and deletes stop pairing up.
    const bool was = passes(oldObj);
    const bool is = passes(newObj);
    if (was && is) {
      if (h->OnUpdate) h->OnUpdate(oldObj, newObj);
    } else if (is) {
      if (h->OnAdd) h->OnAdd(newObj);
    } else if (was) {
      // The object still exists on the server, so this is not a tombstone: the flag is false and
      // the object is the last state that passed.
      if (h->OnDelete) h->OnDelete(oldObj, false);
    }
  };
  out.OnDelete = [h, passes](const ObjectPtr& obj, bool finalStateUnknown) {
    if (passes(obj) && h->OnDelete) h->OnDelete(obj, finalStateUnknown);
  };
  return out;
}

std::string SharedInformer::KeyOf(const nlohmann::json& obj) { return MetaNamespaceKey(obj); }

void SharedInformer::AddEventHandler(ResourceEventHandler handler) {
  // Held over both the replay and the push_back, so no other handler call falls between them and
  // this handler's adds come before its later events.
  std::lock_guard lock(handlersMu_);
  if (handler.OnAdd) {
    for (const auto& obj : List()) handler.OnAdd(obj);
  }
  handlers_.push_back(std::move(handler));
}

void SharedInformer::Run() {
  std::lock_guard lock(watchMu_);
  // After Stop the thread has been moved out and is no longer joinable, so stopping_ is what keeps
  // a later Run from starting again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  if (options_.resync > concurrency::Clock::Duration::zero()) {
    resyncTimer_ = timers_.Every(options_.resync, [this] { Resync(); });
  }
}

void SharedInformer::Stop() {
  // A second Stop waits until the first has ended the reflector: it returns only when no
  // handler runs any more, and only one of them joins.
  std::lock_guard stopLock(stopMu_);
  std::jthread thread;
  concurrency::Timer resync;
  {
    std::lock_guard lock(watchMu_);
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.request_stop();
      // The loop clears watcher_ under this same lock before it destroys the watcher, so the
      // pointer is still valid here.
      if (watcher_ != nullptr) watcher_->Stop();
    }
    // Thread and timer are moved out and ended after watchMu_ is released: the reflector takes
    // that lock in Sleep and around each watch, so joining under it would deadlock.
    thread = std::move(thread_);
    resync = std::exchange(resyncTimer_, concurrency::Timer());
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  resync.StopSync();
  // Taking the lock waits for a handler call in progress; any resync that gets the lock later sees
  // stopped_ and returns.
  std::lock_guard lock(handlersMu_);
  stopped_ = true;
}

bool SharedInformer::WaitForCacheSync(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(watchMu_);
  wake_.wait_until(lock, deadline, [&] { return synced_.load() || stopping_; });
  // Reads the flag rather than the wait's result: an informer that synced before it was stopped
  // still answers true.
  return synced_.load();
}

std::vector<ObjectPtr> SharedInformer::List() const {
  std::lock_guard lock(cacheMu_);
  std::vector<ObjectPtr> out;
  out.reserve(cache_.size());
  for (const auto& [key, obj] : cache_) out.push_back(obj);
  return out;
}

ObjectPtr SharedInformer::GetByKey(const std::string& key) const {
  std::lock_guard lock(cacheMu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

std::string SharedInformer::LastSyncResourceVersion() const {
  std::lock_guard lock(cacheMu_);
  return resourceVersion_;
}

bool SharedInformer::Sleep(std::stop_token stop, concurrency::Clock::Duration d) {
  std::unique_lock lock(watchMu_);
  // The predicate is always false, so a notify meant for WaitForCacheSync does not cut the pause
  // short; only the time or the stop token ends it.
  wake_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Builds the new cache aside, works out the differences to the old one, swaps, then tells the
// handlers. On a failed list the cache and version stay as they were.
bool SharedInformer::Relist() {
  auto list = client_->List(resource_, options_.ns,
                            {options_.labelSelector, options_.fieldSelector, "", 0});
  if (!list) {
    logger::GetLogger().Warnf("failed to list %s: %s", std::string(resource_.plural),
                              list.error().Text());
    return false;
  }
  std::unordered_map<std::string, ObjectPtr> next;
  // An answer without an items array counts as an empty list: every cached object is then reported
  // as a tombstone.
  if (list->contains("items") && (*list)["items"].is_array()) {
    for (auto& item : (*list)["items"]) {
      auto obj = std::make_shared<const nlohmann::json>(std::move(item));
      // std::move is only a cast here; the pointer is moved inside emplace, after KeyOf has read
      // the object. For a duplicate key the first item stays.
      next.emplace(KeyOf(*obj), std::move(obj));
    }
  }
  // With a/p1 and a/p2 cached and a/p2 and a/p3 listed, this holds (p2, p2'), (null, p3) and (p1,
  // null): an update, an add and a tombstone. An unchanged object is an update too. The pointers
  // keep the old states alive after the swap.
  std::vector<std::pair<ObjectPtr, ObjectPtr>> changes;  // (old, new); new null: deleted
  {
    std::lock_guard lock(cacheMu_);
    for (const auto& [key, obj] : next) {
      auto it = cache_.find(key);
      changes.emplace_back(it == cache_.end() ? nullptr : it->second, obj);
    }
    for (const auto& [key, obj] : cache_) {
      if (!next.contains(key)) changes.emplace_back(obj, nullptr);
    }
    cache_ = std::move(next);
    resourceVersion_ = ResourceVersion(*list);
    if (resourceVersion_.empty() && list->contains("metadata")) {
      resourceVersion_ = (*list)["metadata"].value("resourceVersion", "");
    }
  }
  {
    std::lock_guard lock(handlersMu_);
    if (stopped_) return true;
    for (const auto& [oldObj, newObj] : changes) {
      for (const auto& h : handlers_) {
        if (newObj == nullptr) {
          if (h.OnDelete) h.OnDelete(oldObj, true);
        } else if (oldObj == nullptr) {
          if (h.OnAdd) h.OnAdd(newObj);
        } else if (h.OnUpdate) {
          h.OnUpdate(oldObj, newObj);
        }
      }
    }
  }
  // Set after the handlers have run, so whoever sees the sync also finds the first adds delivered.
  // Taking watchMu_ before the notify keeps a waiter from missing it between its check and its
  // sleep.
  if (!synced_.exchange(true)) {
    std::lock_guard lock(watchMu_);
    wake_.notify_all();
  }
  return true;
}

void SharedInformer::Apply(const WatchEvent& ev) {
  const ObjectPtr& obj = ev.object;
  if (!obj) return;
  std::string key = KeyOf(*obj);
  ObjectPtr old;
  {
    std::lock_guard lock(cacheMu_);
    std::string rv = ResourceVersion(*obj);
    // Moved under the same lock as the cache, for each event type, so the next watch resumes after
    // the last event applied. A bookmark does nothing more.
    if (!rv.empty()) resourceVersion_ = rv;
    if (ev.type == EventType::kBookmark) return;
    auto it = cache_.find(key);
    if (it != cache_.end()) old = it->second;
    if (ev.type == EventType::kDeleted) {
      if (it != cache_.end()) cache_.erase(it);
    } else {
      cache_[key] = obj;
    }
  }
  std::lock_guard lock(handlersMu_);
  if (stopped_) return;
  // The cache, not the event's type, decides between add and update: an object already cached
  // arrives as an update even if the server calls it added.
  for (const auto& h : handlers_) {
    if (ev.type == EventType::kDeleted) {
      if (h.OnDelete) h.OnDelete(obj, false);
    } else if (old == nullptr) {
      if (h.OnAdd) h.OnAdd(obj);
    } else if (h.OnUpdate) {
      h.OnUpdate(old, obj);
    }
  }
}

void SharedInformer::Resync() {
  auto objects = List();
  std::lock_guard lock(handlersMu_);
  if (stopped_) return;
  for (const auto& obj : objects) {
    for (const auto& h : handlers_) {
      // Old and new are the same pointer, which lets a handler tell a resync from a real change.
      if (h.OnUpdate) h.OnUpdate(obj, obj);
    }
  }
}

void SharedInformer::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!Relist()) {
      if (!Sleep(stop, options_.backoff)) return;
      continue;
    }
    bool relist = false;
    while (!relist && !stop.stop_requested()) {
      auto w = client_->Watch(resource_, options_.ns,
                              {options_.labelSelector, options_.fieldSelector,
                               LastSyncResourceVersion(), options_.watchTimeoutSeconds},
                              stop);
      if (!w) {
        if (stop.stop_requested()) return;
        // Leaves the inner loop, so the outer one lists again at once, without the backoff. Other
        // errors retry the watch from the same version.
        if (IsGone(w.error())) break;
        logger::GetLogger().Warnf("failed to watch %s: %s", std::string(resource_.plural),
                                  w.error().Text());
        if (!Sleep(stop, options_.backoff)) return;
        continue;
      }
      {
        std::lock_guard lock(watchMu_);
        // Stop may have come while Watch was opening, when watcher_ was still null and could not
        // be stopped. Under the lock either Stop finds the watcher or this check sees the request.
        if (stop.stop_requested()) return;
        watcher_ = w->get();
      }
      for (;;) {
        auto ev = (*w)->Next(stop);
        if (!ev) {
          if (IsGone(ev.error())) {
            // The break below leaves only the event loop, so this flag is what carries the wish
            // for a new list out of the watch loop.
            relist = true;
          } else if (!stop.stop_requested()) {
            logger::GetLogger().Warnf("watch of %s ended: %s", std::string(resource_.plural),
                                      ev.error().Text());
            (void)Sleep(stop, options_.backoff);
          }
          break;
        }
        if (!ev->has_value()) break;  // the stream ended: watch again from the last version
        Apply(**ev);
      }
      std::lock_guard lock(watchMu_);
      // Cleared before w goes out of scope, so Stop cannot reach a destroyed watcher.
      watcher_ = nullptr;
    }
  }
}

}  // namespace taskweave::common::k8sclient::informer
