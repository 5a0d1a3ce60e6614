#include "compress/parallel_gzip_writer.h"

#include <algorithm>

#include "compress/deflate_block.h"

namespace lorvane::compress {

namespace {
constexpr size_t kBlockSize = 512u << 10;
// Without a dictionary a block starts from nothing: at 1 MiB staging
// streams compress as well as zlib's one stream does (bench/compress/encoder_table).
constexpr size_t kAloneBlockSize = 1u << 20;
}  // namespace

ParallelGzipWriter::ParallelGzipWriter(Context ctx, BlockConsumer& out, ParallelGzipSettings settings)
    : ctx_(std::move(ctx)), out_(out), settings_(std::move(settings)) {
  if (!settings_.pool) settings_.pool = SharedCompressionPool();
  const bool alone = settings_.level > 0 && !DeflateUsesDictionary(settings_.level);
  if (settings_.block_size == 0) settings_.block_size = alone ? kAloneBlockSize : kBlockSize;
  size_t n = settings_.blocks_in_flight;
  if (n == 0) n = (settings_.block_size > kBlockSize ? 1 : 2) * settings_.pool->threads() + 2;
  slots_.resize(std::max<size_t>(n, 2));  // one filling, at least one compressing
  slots_[0].state = State::kFilling;
  hand_on_ = std::thread([this] { HandOn(); });
}

ParallelGzipWriter::~ParallelGzipWriter() {
  std::unique_lock lock(mu_);
  stop_ = true;
  done_cv_.notify_all();
  // The pool's jobs point into the slots.
  done_cv_.wait(lock, [&] {
    return std::none_of(slots_.begin(), slots_.end(),
                        [](const Slot& s) { return s.state == State::kCompressing; });
  });
  lock.unlock();
  if (hand_on_.joinable()) hand_on_.join();
}

Error ParallelGzipWriter::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    if (closed_) return err_ = Error::New("write to a closed gzip writer");
  }
  while (!bytes.empty()) {
    Slot& slot = slots_[filling_];
    if (slot.data.capacity() < settings_.block_size) slot.data.reserve(settings_.block_size);
    const size_t n = std::min(bytes.size(), settings_.block_size - slot.data.size());
    slot.data.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (slot.data.size() == settings_.block_size) {
      if (Error e = Submit(false)) return e;
    }
  }
  return {};
}

Error ParallelGzipWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return err_;
    closed_ = true;
  }
  // A failure is kept in err_ and stops the hand-on thread. The end of an
  // overlong row leaves as a block of its own, the rows after it in another.
  while (!slots_[filling_].data.empty()) {
    if (Submit(true)) break;
  }
  // Everything submitted is handed on once the filling slot is the head;
  // the consumer is not called after the join, whatever happened.
  std::unique_lock lock(mu_);
  free_cv_.wait(lock, [&] { return err_ || head_ == filling_; });
  stop_ = true;
  done_cv_.notify_all();
  lock.unlock();
  hand_on_.join();
  lock.lock();
  return err_;
}

Error ParallelGzipWriter::WaitFree(const Slot& slot) {
  std::unique_lock lock(mu_);
  free_cv_.wait(lock, [&] { return err_ || slot.state == State::kFree; });
  return err_;
}

Error ParallelGzipWriter::Submit(bool last) {
  if (Error e = ctx_.Err()) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = e;
    return err_;
  }
  const size_t next = (filling_ + 1) % slots_.size();
  // The next slot must be free before this one leaves: it takes the part
  // of a row this block ends with.
  if (Error e = WaitFree(slots_[next])) return e;
  Slot& slot = slots_[filling_];
  Slot& following = slots_[next];

  // Cut after the last row end, so that every block but those inside an
  // overlong row begins at a row start (where a new part may begin). A
  // block that began inside a row is cut after that row's end instead, so
  // the rows after an overlong row start a block (and may start a part).
  size_t cut = slot.data.size();
  bool ends_row = true;
  if (!last || !slot.starts_row) {
    const size_t nl = slot.starts_row ? slot.data.rfind('\n') : slot.data.find('\n');
    if (nl != std::string::npos)
      cut = nl + 1;
    else if (!last)
      ends_row = false;
  }
  following.data.assign(slot.data, cut, std::string::npos);
  following.starts_row = ends_row;
  slot.data.resize(cut);

  const bool compress = settings_.level > 0;
  if (compress && DeflateUsesDictionary(settings_.level)) {
    slot.dictionary.assign(history_);
    RememberHistory(slot.data);
  }
  {
    std::lock_guard lock(mu_);
    slot.state = compress ? State::kCompressing : State::kDone;
    following.state = State::kFilling;
    filling_ = next;
  }
  if (compress)
    settings_.pool->Submit([this, &slot] { Compress(slot); });
  else
    done_cv_.notify_all();
  return {};
}

void ParallelGzipWriter::RememberHistory(std::string_view data) {
  if (data.size() >= kDeflateWindow) {
    history_.assign(data.substr(data.size() - kDeflateWindow));
    return;
  }
  history_.append(data);
  if (history_.size() > kDeflateWindow) history_.erase(0, history_.size() - kDeflateWindow);
}

void ParallelGzipWriter::Compress(Slot& slot) {
  // Only this job touches the slot while it is kCompressing.
  const uint32_t crc = GzipCrc32(0, slot.data);
  Error err = DeflateBlock(settings_.level, slot.dictionary, slot.data, slot.payload);
  // Notified under the lock: once it is released the owner may go away.
  // Only a block at the head lets the hand-on thread go on: waking it (or
  // anyone) for the others would only have it preempt a compressing thread.
  std::lock_guard lock(mu_);
  slot.crc = crc;
  slot.err = std::move(err);
  slot.state = State::kDone;
  if (stop_ || &slot == &slots_[head_]) done_cv_.notify_all();
}

void ParallelGzipWriter::HandOn() {
  std::unique_lock lock(mu_);
  for (;;) {
    done_cv_.wait(lock, [&] { return stop_ || err_ || slots_[head_].state == State::kDone; });
    if (stop_ || err_) return;
    // Only this thread touches the head slot while it is kDone.
    Slot& head = slots_[head_];
    lock.unlock();
    Error e = head.err;
    if (!e) {
      const bool compressed = settings_.level > 0;
      StreamBlock block{head.data, compressed ? std::string_view(head.dictionary) : std::string_view(),
                        compressed ? std::string_view(head.payload) : std::string_view(head.data), head.crc,
                        head.starts_row};
      e = out_.Consume(block);
    }
    head.data.clear();
    lock.lock();
    if (e) {
      if (!err_) err_ = e;
    } else {
      head.state = State::kFree;
      head_ = (head_ + 1) % slots_.size();
    }
    free_cv_.notify_all();
  }
}

}  // namespace lorvane::compress
