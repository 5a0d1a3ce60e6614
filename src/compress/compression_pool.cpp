#include "compress/compression_pool.h"

#include <algorithm>
#include <system_error>

namespace lorvane::compress {

namespace {
// Far beyond any machine's cores: more workers would only cost memory.
constexpr size_t kMostThreads = 1024;
}  // namespace

CompressionPool::CompressionPool(size_t threads) {
  threads = std::clamp<size_t>(threads, 1, kMostThreads);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers (or none: see Submit) still compress everything
    }
  }
}

CompressionPool::~CompressionPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void CompressionPool::Submit(std::function<void()> job) {
  if (workers_.empty()) {
    job();  // the system gave no thread at all: compress on the caller's
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void CompressionPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

namespace {
std::mutex shared_mu;
// Destroyed at exit, which joins the idle workers.
std::shared_ptr<CompressionPool>& SharedSlot() {
  static std::shared_ptr<CompressionPool> slot;
  return slot;
}
}  // namespace

std::shared_ptr<CompressionPool> SharedCompressionPool() {
  std::lock_guard lock(shared_mu);
  std::shared_ptr<CompressionPool>& pool = SharedSlot();
  if (!pool) pool = std::make_shared<CompressionPool>(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

void SetSharedCompressionPool(std::shared_ptr<CompressionPool> pool) {
  std::lock_guard lock(shared_mu);
  SharedSlot() = std::move(pool);
}

}  // namespace lorvane::compress
