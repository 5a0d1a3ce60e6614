#include "gcp/internal/parallel_gzip_writer.h"

#include <algorithm>

#include "gcp/internal/deflate_block.h"

namespace lorvane::gcp {

ParallelGzipWriter::ParallelGzipWriter(Context ctx, BlockConsumer& out, ParallelGzipSettings settings)
    : ctx_(std::move(ctx)), out_(out), settings_(std::move(settings)) {
  if (!settings_.pool) settings_.pool = SharedCompressionPool();
  settings_.block_size = std::max<size_t>(settings_.block_size, 1);
  size_t n = settings_.blocks_in_flight ? settings_.blocks_in_flight : 2 * settings_.pool->threads() + 2;
  slots_.resize(std::max<size_t>(n, 2));  // one filling, at least one compressing
  slots_[0].state = State::kFilling;
}

ParallelGzipWriter::~ParallelGzipWriter() {
  // The pool's jobs point into the slots.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return std::none_of(slots_.begin(), slots_.end(),
                        [](const Slot& s) { return s.state == State::kCompressing; });
  });
}

Error ParallelGzipWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  if (closed_) return err_ = Error::New("write to a closed gzip writer");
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
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  if (!slots_[filling_].data.empty()) {
    if (Error e = Submit(true)) return e;
  }
  // Everything submitted sits between head_ and filling_.
  while (head_ != filling_) {
    if (Error e = Drain(&slots_[filling_ == 0 ? slots_.size() - 1 : filling_ - 1])) return e;
  }
  return {};
}

Error ParallelGzipWriter::Submit(bool last) {
  if (Error e = ctx_.Err()) return err_ = e;
  const size_t next = (filling_ + 1) % slots_.size();
  // The next slot must be free before this one leaves: it takes the part
  // of a row this block ends with.
  if (Error e = Drain(&slots_[next])) return e;
  Slot& slot = slots_[filling_];
  Slot& following = slots_[next];

  // Cut after the last row end, so that every block but those inside an
  // overlong row begins at a row start (where a new part may begin).
  size_t cut = slot.data.size();
  bool ends_row = true;
  if (!last) {
    const size_t nl = slot.data.rfind('\n');
    if (nl == std::string::npos)
      ends_row = false;
    else
      cut = nl + 1;
  }
  following.data.assign(slot.data, cut, std::string::npos);
  following.starts_row = ends_row;
  slot.data.resize(cut);

  const bool compress = settings_.level > 0;
  if (compress) {
    slot.dictionary.assign(history_);
    RememberHistory(slot.data);
  }
  {
    std::lock_guard lock(mu_);
    slot.state = compress ? State::kCompressing : State::kDone;
    following.state = State::kFilling;
  }
  filling_ = next;
  if (compress) settings_.pool->Submit([this, &slot] { Compress(slot); });
  return Drain(nullptr);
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
  std::lock_guard lock(mu_);
  slot.crc = crc;
  slot.err = std::move(err);
  slot.state = State::kDone;
  cv_.notify_all();
}

Error ParallelGzipWriter::Drain(Slot* wait_for) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wait_for && wait_for->state == State::kFree) return {};
    Slot& head = slots_[head_];
    if (head.state == State::kDone) {
      lock.unlock();
      Error e = head.err;
      if (!e) {
        const bool compressed = settings_.level > 0;
        StreamBlock block{head.data, compressed ? std::string_view(head.dictionary) : std::string_view(),
                          compressed ? std::string_view(head.payload) : std::string_view(head.data), head.crc,
                          head.starts_row};
        e = out_.Consume(block);
      }
      if (e) return err_ = e;
      lock.lock();
      head.data.clear();
      head.state = State::kFree;
      head_ = (head_ + 1) % slots_.size();
      continue;
    }
    if (!wait_for) return {};
    cv_.wait(lock);
  }
}

}  // namespace lorvane::gcp
