/*
 * Keeps a watch open on a task of its own and passes its events to a handler, adding the deletions
 * that went unseen between two watches. The loop opens a round, feeds each popped event through
 * the tracker and delivers what comes back; when the queue ends it waits a little and starts over.
 * The tracker outlives the rounds, so a new listing can be compared with what earlier ones left.
 */
#include "pkg/common/etcd3/kept_watch.h"

#include <condition_variable>
#include <mutex>

#include "pkg/common/logger/log.h"

namespace taskweave::common::etcd3 {

// known_ is kept, as the new listing is compared with it. A listing cut off before its SYNCED is
// dropped here and sweeps nothing.
void ResyncTracker::BeginRound() {
  listing_ = true;
  listed_.clear();
}

std::vector<Event> ResyncTracker::Apply(Event ev) {
  std::vector<Event> out;
  switch (ev.Type) {
    case Event::PUT:
      if (listing_) listed_.insert(ev.Key);
      // Copied rather than moved, since ev itself is passed on at the end.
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
            // The value is moved out before the erase below destroys its entry.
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

struct KeptWatch::Core {
  Context ctx = Context::Background();
  Opener opener;
  Handler handler;
  std::chrono::milliseconds reopenDelay{1000};
  std::string key;

  void Loop(std::stop_token stop);
};

std::unique_ptr<KeptWatch> KeptWatch::Start(EtcdClient client, const Context& parent,
                                            std::string key, bool recursive, Handler handler,
                                            Options options) {
  auto core = std::make_shared<Core>();
  core->ctx = Context::WithCancel(parent);
  core->handler = std::move(handler);
  core->reopenDelay = options.reopenDelay;
  // Copied, because the default opener below takes key by move.
  core->key = key;
  if (options.opener) {
    core->opener = std::move(options.opener);
  } else {
    core->opener = [client = std::move(client), key = std::move(key),
                    recursive](const Context& ctx) { return client.Watch(ctx, key, 0, recursive); };
  }
  std::unique_ptr<KeptWatch> w(new KeptWatch());
  w->core_ = core;
  // The task holds its own reference to the core, which therefore lives on when the handler
  // destroys the KeptWatch.
  w->task_.Start([core](std::stop_token st) { core->Loop(st); });
  return w;
}

void KeptWatch::Stop() {
  if (!core_) return;
  // Must come before the join: it closes the queue through the round's token, and a blocked Pop()
  // would otherwise hold the task.
  core_->ctx.Cancel();
  task_.Stop();
}

void KeptWatch::Core::Loop(std::stop_token stop) {
  ResyncTracker tracker;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested() && !ctx.Done()) {
    Context round = Context::WithCancel(ctx);
    EtcdWatchChan watch = opener(round);
    auto queue = watch.ResultChan();
    {
      // Our Stop must wake the read below even though a stopped watch leaves its queue open.
      std::stop_callback closeOnStop(round.Token(), [queue] { queue.Close(); });
      tracker.BeginRound();
      while (auto ev = queue.Pop()) {
        // An event popped after the cancellation is dropped, not delivered.
        if (round.Done()) break;
        for (const auto& out : tracker.Apply(std::move(*ev))) {
          if (round.Done()) break;  // the handler may have stopped us
          handler(out);
        }
      }
      round.Cancel();
    }
    watch.Stop();
    if (ctx.Done() || stop.stop_requested()) break;
    logger::GetLogger().Warnf("watch of %s closed, reopening", key);
    std::unique_lock lock(mu);
    // A stop request wakes this wait early; a cancelled parent is noticed when the delay runs out.
    cv.wait_for(lock, stop, reopenDelay, [this] { return ctx.Done(); });
  }
}

}  // namespace taskweave::common::etcd3
