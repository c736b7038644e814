// end_mediamtx_on_exit on the slots as the rest of the backend may leave them: a manager
// without a child, broken slots, and a child that was reaped already.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "core/process_state.hpp"
#include "mediamtx/application_exit.hpp"
#include "mediamtx/child_process.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/broken_slot.hpp"

namespace xelvo::testing {
namespace {

// A real child that runs until killed; the test reaps it in the end either way.
class Sleeper {
 public:
  Sleeper() {
    auto spawned = spawn_child("/bin/sleep", "600");
    if (!spawned) throw std::runtime_error(spawned.error());
    record_ = std::move(spawned->record);
  }
  ~Sleeper() {
    // A record handed on has pid -1, and kill(-1) would reach every process we own.
    if (record_.pid <= 0) return;
    (void)kill_child(record_);
    wait_for_child(record_);
  }
  pid_t pid() const { return record_.pid; }
  ChildRecord take() { return std::exchange(record_, {}); }
  bool alive() {
    auto exited = poll_child_exit(record_);
    return exited && !*exited;
  }

 private:
  ChildRecord record_;
};

TEST(ApplicationExitTest, StopsTheStorageManagerAlsoWithoutAChild) {
  ProcessState state;
  auto channel = std::make_shared<StopChannel>();
  state.storage_manager->lock()->value() = StorageManager(channel);

  end_mediamtx_on_exit(state);
  EXPECT_EQ(channel->receive_for(std::chrono::milliseconds(0)), StopChannel::Wake::kStopSignal);
  EXPECT_FALSE(state.storage_manager->lock()->value().has_value());
}

TEST(ApplicationExitTest, BrokenSlotIsSkippedAndTheOtherStillEnds) {
  ProcessState broken_manager;
  break_slot(*broken_manager.storage_manager);
  Sleeper child;
  const pid_t pid = child.pid();
  broken_manager.process->lock()->value() = child.take();
  end_mediamtx_on_exit(broken_manager);
  EXPECT_TRUE(process_gone(pid));

  ProcessState broken_process;
  break_slot(*broken_process.process);
  auto channel = std::make_shared<StopChannel>();
  broken_process.storage_manager->lock()->value() = StorageManager(channel);
  end_mediamtx_on_exit(broken_process);
  EXPECT_EQ(channel->receive_for(std::chrono::milliseconds(0)), StopChannel::Wake::kStopSignal);
}

// A reaped child's process id may belong to another process by now: no signal goes to it.
TEST(ApplicationExitTest, ChildAlreadyReapedIsLeftAlone) {
  Sleeper stranger;
  ProcessState state;
  ChildRecord reaped;
  reaped.pid = stranger.pid();
  reaped.wait_status = 0;
  state.process->lock()->value() = std::move(reaped);

  end_mediamtx_on_exit(state);
  // A SIGKILL takes a moment to end its target.
  EXPECT_FALSE(eventually([&] { return !stranger.alive(); }, std::chrono::milliseconds(500)));
  EXPECT_FALSE(state.process->lock()->value().has_value());
}

}  // namespace
}  // namespace xelvo::testing
