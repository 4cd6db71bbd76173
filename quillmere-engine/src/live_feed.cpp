#include "live_feed.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_engine {

namespace asio = boost::asio;

std::shared_ptr<Broadcast> Broadcast::create(std::size_t capacity) {
  return std::shared_ptr<Broadcast>(new Broadcast(std::max<std::size_t>(1, capacity)));
}

void Broadcast::publish(std::string text) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  held_bytes_ += text.size();
  held_.push_back(std::move(text));
  while (held_.size() > capacity_ || (held_.size() > 1 && held_bytes_ > HELD_BYTES)) {
    held_bytes_ -= held_.front().size();
    held_.pop_front();
  }
  ++next_seq_;
  for (auto* r : receivers_) r->wake();
}

void Broadcast::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto* r : receivers_) r->wake();
}

std::unique_ptr<BroadcastReceiver> Broadcast::subscribe(asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  std::unique_ptr<BroadcastReceiver> r(new BroadcastReceiver(shared_from_this(), std::move(ex), next_seq_));
  receivers_.push_back(r.get());
  return r;
}

void Broadcast::detach(BroadcastReceiver* r) {
  std::lock_guard lock(mu_);
  std::erase(receivers_, r);
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<Broadcast> channel, asio::any_io_executor ex, uint64_t position)
    : channel_(std::move(channel)), signal_(std::move(ex)), position_(position) {}

BroadcastReceiver::~BroadcastReceiver() { channel_->detach(this); }

// Called under the channel's lock. Timers are not thread-safe, so the cancel
// runs on the receiver's own executor (a strand), and only if the receiver is
// still subscribed by then: it detaches under the channel's lock before it
// dies. A spurious cancel only makes `next` look again.
void BroadcastReceiver::wake() {
  asio::post(signal_.get_executor(), [this, guard = std::weak_ptr<Broadcast>(channel_)] {
    if (auto ch = guard.lock()) {
      std::lock_guard lock(ch->mu_);
      if (std::find(ch->receivers_.begin(), ch->receivers_.end(), this) != ch->receivers_.end()) signal_.cancel();
    }
  });
}

void BroadcastReceiver::interrupt() {
  interrupted_ = true;
  signal_.cancel();
}

asio::awaitable<BroadcastReceiver::Item> BroadcastReceiver::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (interrupted_) co_return Item{Kind::closed, {}};
    {
      std::lock_guard lock(channel_->mu_);
      const uint64_t oldest = channel_->next_seq_ - channel_->held_.size();
      if (position_ < oldest) {
        position_ = oldest;
        co_return Item{Kind::lagged, {}};
      }
      if (position_ < channel_->next_seq_) {
        std::string text = channel_->held_[position_ - oldest];
        ++position_;
        co_return Item{Kind::message, std::move(text)};
      }
      if (channel_->closed_) co_return Item{Kind::closed, {}};
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return Item{Kind::timeout, {}};
    signal_.expires_at(deadline);
    boost::system::error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Item{Kind::timeout, {}};
    // Cancelled: something was published or the channel closed; look again.
  }
}

}  // namespace quillmere_engine
