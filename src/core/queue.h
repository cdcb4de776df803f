// Bounded first-in-first-out queue between threads. Pushing never waits
// (a full queue refuses); popping waits for an item, the queue's close or
// the end of a context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace velto {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full or closed; the item is then left as it was.
  bool tryPush(T&& item) { return push(std::move(item)); }
  bool tryPush(const T& item) { return push(item); }

  // The oldest item; nullopt when ctx ended first (it wins a tie) or when the
  // queue is closed and empty.
  std::optional<T> pop(const Context& ctx = {}) {
    std::unique_lock<std::mutex> lk(mu_);
    if (ctx.done()) return std::nullopt;
    if (!ctx.wait(lk, cv_, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> g(mu_);
    return takeLocked();
  }

  // Later pushes fail; pops take what is left, then get nullopt.
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  template <typename U>
  bool push(U&& item) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::forward<U>(item));
    cv_.notify_one();
    return true;
  }

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velto
