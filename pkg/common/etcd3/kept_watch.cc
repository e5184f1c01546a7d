#include "pkg/common/etcd3/kept_watch.h"

#include <condition_variable>
#include <mutex>

#include "pkg/common/logger/log.h"

namespace taskweave::common::etcd3 {

void ResyncTracker::BeginRound() {
  listing_ = true;
  listed_.clear();
}

std::vector<Event> ResyncTracker::Apply(Event ev) {
  std::vector<Event> out;
  switch (ev.Type) {
    case Event::PUT:
      if (listing_) listed_.insert(ev.Key);
      known_[ev.Key] = ev.Value;
      break;
    case Event::DELETE:
      known_.erase(ev.Key);
      break;
    case Event::SYNCED:
      if (listing_) {
        for (auto it = known_.begin(); it != known_.end();) {
          if (listed_.count(it->first) == 0) {
            Event del;
            del.Type = Event::DELETE;
            del.Key = it->first;
            del.PrevValue = std::move(it->second);
            out.push_back(std::move(del));
            it = known_.erase(it);
          } else {
            ++it;
          }
        }
        listing_ = false;
        listed_.clear();
      }
      break;
    default:
      break;
  }
  out.push_back(std::move(ev));
  return out;
}

std::unique_ptr<KeptWatch> KeptWatch::Start(EtcdClient client, const Context& parent,
                                            std::string key, bool recursive, Handler handler,
                                            Options options) {
  std::unique_ptr<KeptWatch> w(new KeptWatch());
  w->ctx_ = Context::WithCancel(parent);
  w->handler_ = std::move(handler);
  w->reopenDelay_ = options.reopenDelay;
  w->key_ = key;
  if (options.opener) {
    w->opener_ = std::move(options.opener);
  } else {
    w->opener_ = [client = std::move(client), key = std::move(key), recursive](const Context& ctx) {
      return client.Watch(ctx, key, 0, recursive).ResultChan();
    };
  }
  w->task_ = std::jthread([raw = w.get()](std::stop_token st) { raw->Loop(st); });
  return w;
}

void KeptWatch::Stop() {
  ctx_.Cancel();
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void KeptWatch::Loop(std::stop_token stop) {
  ResyncTracker tracker;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested() && !ctx_.Done()) {
    Context round = Context::WithCancel(ctx_);
    auto queue = opener_(round);
    // Our Stop must wake the read below even though a stopped watch leaves its queue open.
    std::stop_callback closeOnStop(round.Token(), [queue] { queue.Close(); });
    tracker.BeginRound();
    while (auto ev = queue.Pop()) {
      if (round.Done()) break;
      for (const auto& out : tracker.Apply(std::move(*ev))) handler_(out);
    }
    round.Cancel();
    if (ctx_.Done()) break;
    logger::GetLogger().Warnf("watch of %s closed, reopening", key_);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, reopenDelay_, [this] { return ctx_.Done(); });
  }
}

}  // namespace taskweave::common::etcd3
