// The background thread that destroys values handed off by release_in_background.
#include "common/background_release.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace zir {

namespace {

struct ReleaseQueue {
  std::mutex mutex;
  std::condition_variable ready;
  // Empty until the first hand-off: a queue is made without allocating (also in a forked child).
  std::vector<std::function<void()>> tasks;
  bool started = false;

  [[noreturn]] void serve() {
    for (;;) {
      std::vector<std::function<void()>> taken;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !tasks.empty(); });
        taken.swap(tasks);
      }
      for (std::function<void()>& task : taken) task();
    }
  }
};

// Built in static storage and never destroyed: the thread may still wait on it while the process
// exits, so no static destructor may tear the mutex down under it.
alignas(ReleaseQueue) unsigned char queue_storage[sizeof(ReleaseQueue)];
ReleaseQueue* queue = nullptr;

// A child made by fork() has no release thread and may have copied the mutex in any state: it
// starts with a queue of its own (what the parent had queued stays unfreed in the child's copy of
// memory, as the parent frees it).
void lock_for_fork() { queue->mutex.lock(); }
void unlock_after_fork() { queue->mutex.unlock(); }
void fresh_queue_in_child() { queue = ::new (static_cast<void*>(queue_storage)) ReleaseQueue(); }

ReleaseQueue& release_queue() {
  static const bool made = [] {
    queue = ::new (static_cast<void*>(queue_storage)) ReleaseQueue();
    pthread_atfork(lock_for_fork, unlock_after_fork, fresh_queue_in_child);
    return true;
  }();
  (void)made;
  return *queue;
}

}  // namespace

void run_in_background(std::function<void()> destroy) noexcept {
  try {
    ReleaseQueue& q = release_queue();
    {
      std::lock_guard lock(q.mutex);
      if (!q.started) {
        std::thread(&ReleaseQueue::serve, &q).detach();
        q.started = true;
      }
      q.tasks.push_back(std::move(destroy));  // leaves `destroy` as it was when it throws
    }
    q.ready.notify_one();
  } catch (...) {
    if (destroy) destroy();  // no thread or no room in the queue: free here, as without a hand-off
  }
}

}  // namespace zir
