// A slot whose holder fails stays broken; every other slot keeps working.
#include "core/slot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process_state.hpp"

namespace xelvo {
namespace {

// Pins how a Slot guards an optional value: lock() yields a guard, or nothing once the slot is
// broken, and the guard gives access to the value until its scope ends. An exception that leaves
// that scope breaks the slot for good, while other exceptions leave it whole. The last tests apply
// this to ProcessState, whose slots break independently.
TEST(Slot, StartsWithItsValueAndTakeLeavesItEmpty) {
  Slot<std::string> slot("start");
  {
    auto guard = slot.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->value(), "start");
    EXPECT_EQ(guard->take(), "start");
  }
  EXPECT_FALSE(slot.lock()->value().has_value());
}

TEST(Slot, AnExceptionUnderTheLockBreaksItForever) {
  Slot<int> slot(1);
  EXPECT_THROW(
      {
        auto guard = slot.lock();
        guard->value() = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // Asked repeatedly to show that a refused lock doesn't clear the mark.
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(slot.lock().has_value());
  EXPECT_TRUE(slot.is_broken());
}

TEST(Slot, AnExceptionOutsideTheLockOrCaughtInsideLeavesItWhole) {
  Slot<int> slot(1);
  try {
    { auto guard = slot.lock(); }
    throw std::runtime_error("after the guard");
  } catch (const std::runtime_error&) {
  }
  {
    // The exception begins and ends while the guard is held, so none is in flight when the guard
    // is destroyed.
    auto guard = slot.lock();
    try {
      throw std::runtime_error("handled while holding");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(slot.lock().has_value());
}

TEST(Slot, ALockTakenDuringUnwindingBreaksOnlyIfItsOwnScopeFails) {
  // A destructor that locks a slot while another exception unwinds must not break it.
  Slot<int> slot(1);
  struct LocksOnDestruction {
    Slot<int>& slot;
    ~LocksOnDestruction() {
      // This guard is both made and destroyed while "unrelated" is unwinding. Breaking the slot on
      // any exception in flight would be wrong here; only one that began after the guard was made
      // counts.
      auto guard = slot.lock();
      if (guard) guard->value() = 5;
    }
  };
  try {
    LocksOnDestruction locker{slot};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot.lock().has_value());
  // The 5 shows that the destructor really got the lock and wrote.
  EXPECT_EQ(slot.lock()->value(), 5);
}

TEST(Slot, SerialisesConcurrentHolders) {
  Slot<int> slot(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the full expression, so reading, adding and
      // writing happen under one lock. Otherwise updates could be lost and the sum fall short of 4
      // x 10000.
      for (int i = 0; i < 10000; ++i) ++*slot.lock()->value();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(slot.lock()->value(), 40000);
}

TEST(ProcessState, StartsEmptyWithTheFlagOff) {
  ProcessState state;
  EXPECT_FALSE(state.process->lock()->value().has_value());
  EXPECT_FALSE(state.settings_in_force->lock()->value().has_value());
  EXPECT_FALSE(state.storage_manager->lock()->value().has_value());
  // The flag's slot holds a value from the start: an empty optional wouldn't compare equal to
  // false.
  EXPECT_EQ(state.minimize_to_tray->lock()->value(), false);
  EXPECT_FALSE(state.tray_item->lock()->value().has_value());
  EXPECT_FALSE(state.configuration_path.lock()->value().has_value());
}

TEST(ProcessState, ABrokenSlotLeavesTheOthersUsable) {
  ProcessState state;
  try {
    // Held only so that the exception leaves its scope.
    auto guard = state.settings_in_force->lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.settings_in_force->lock().has_value());
  EXPECT_TRUE(state.process->lock().has_value());
  EXPECT_TRUE(state.minimize_to_tray->lock().has_value());
}

}  // namespace
}  // namespace xelvo
