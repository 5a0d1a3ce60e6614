// A fixed set of worker threads that run compression jobs in the order they
// were submitted. One pool serves the whole process, so tables compressing
// at the same time share the cores instead of each starting threads of its
// own.
//
//   compress::SetSharedCompressionPool(std::make_shared<CompressionPool>(4));  // at start
//   pool->Submit([&] { ... });  // runs on a worker
//
// Jobs must not block: they compress a block and signal their owner. The
// owner of a job keeps what it touches alive until the job has run.
//
// Thread-safety: any thread may Submit. The destructor runs the jobs still
// queued, then joins the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lorvane::compress {

class CompressionPool {
 public:
  // `threads` workers (at least one, at most 1024); fewer when the system refuses
  // threads, and with none at all Submit runs each job itself.
  explicit CompressionPool(size_t threads);
  ~CompressionPool();
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  void Submit(std::function<void()> job);
  size_t threads() const { return workers_.size(); }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pool: the one last set, else one with a worker per
// hardware thread, made on first use. Set it only at start, before tables run.
std::shared_ptr<CompressionPool> SharedCompressionPool();
void SetSharedCompressionPool(std::shared_ptr<CompressionPool> pool);

}  // namespace lorvane::compress
