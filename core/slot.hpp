// One separately locked slot of the shared backend state.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace xelvo {

// The answer of Slot::lock when an earlier holder failed while holding the lock.
struct BrokenSlot {};

// A mutex, an optional value and a broken mark. A guard that is destroyed while an
// exception unwinds through its scope marks the slot broken for the rest of the process:
// the value may have been left half-changed, so nobody may see it again.
template <class T>
class Slot {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        slot_->broken_ = true;
      }
    }

    std::optional<T>& value() { return slot_->value_; }
    std::optional<T>* operator->() { return &slot_->value_; }
    std::optional<T>& operator*() { return slot_->value_; }

    // Move the value out and leave the slot empty.
    std::optional<T> take() { return std::exchange(slot_->value_, std::nullopt); }

   private:
    friend class Slot;
    explicit Guard(Slot& slot)
        : slot_(&slot), lock_(slot.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Slot() = default;
  explicit Slot(T initial) : value_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::expected<Guard, BrokenSlot> lock() {
    Guard guard(*this);
    if (broken_) return std::unexpected(BrokenSlot{});
    return guard;
  }

  // For tests and diagnostics only.
  bool is_broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  bool broken_ = false;  // guarded by mutex_; never cleared
};

}  // namespace xelvo
