// The background thread that destroys values handed off by release_in_background.
#include "common/background_release.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace zir {

namespace {

struct ReleaseQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  bool started = false;

  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

// Built in static storage and never destroyed: the thread may still wait on it while the process
// exits, so no static destructor may tear the mutex down under it.
ReleaseQueue& release_queue() {
  alignas(ReleaseQueue) static unsigned char storage[sizeof(ReleaseQueue)];
  static ReleaseQueue* queue = ::new (static_cast<void*>(storage)) ReleaseQueue();
  return *queue;
}

}  // namespace

void run_in_background(std::function<void()> destroy) noexcept {
  ReleaseQueue& q = release_queue();
  try {
    std::lock_guard lock(q.mutex);
    if (!q.started) {
      std::thread(&ReleaseQueue::serve, &q).detach();
      q.started = true;
    }
    q.tasks.push_back(std::move(destroy));
  } catch (...) {
    destroy();  // no thread or no room in the queue: free here, as without a hand-off
    return;
  }
  q.ready.notify_one();
}

}  // namespace zir
