// The tray's setup step and the close decision over a fake toolkit: their order, their
// sentences and what a broken slot does, without a display.
#include "app/tray_setup.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/support/broken_slot.hpp"

namespace xelvo {
namespace {

// Runs set_up_tray against a toolkit that records its calls and fails on request, then checks the
// order of steps, the error sentence and what the tray slot holds. A second test asks
// hides_on_close about the flag when it is off, on and unreadable. Neither needs a real tray, as
// the menu item does nothing.
class NoTrayItem : public TrayItem {
 public:
  void set_text(const std::string&) override {}
};

class FakeToolkit : public TrayToolkit {
 public:
  std::expected<std::shared_ptr<TrayItem>, std::string> build_menu() override {
    // Recorded before the failure check, so a step that fails still shows up in `calls`.
    calls.push_back("menu");
    if (!menu_error.empty()) return std::unexpected(menu_error);
    return item;
  }
  bool copy_default_icon() override {
    calls.push_back("icon");
    return has_icon;
  }
  std::expected<void, std::string> show_icon() override {
    calls.push_back("show");
    if (!show_error.empty()) return std::unexpected(show_error);
    return {};
  }

  // Kept here so that a test can compare the stored pointer with this very item.
  std::shared_ptr<TrayItem> item = std::make_shared<NoTrayItem>();
  std::string menu_error;
  bool has_icon = true;
  std::string show_error;
  std::vector<std::string> calls;
};

using xelvo::testing::break_slot;

TEST(TraySetup, StepsInOrderWithTheirSentences) {
  const struct {
    const char* name;
    std::string menu_error;
    bool broken_slot;
    bool has_icon;
    std::string show_error;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    // Whether the slot holds the toolkit's item afterwards. It is stored between the menu and icon
    // steps, so it stays there when the icon is missing or can't be shown.
    bool stored;
  } cases[] = {
      {"all well", "", false, true, "", "", {"menu", "icon", "show"}, true},
      {"menu fails", "no menu", false, true, "", "no menu", {"menu"}, false},
      {"broken tray slot", "", true, true, "", "Process state is unavailable", {"menu"}, false},
      {"no icon", "", false, false, "", "Application icon is unavailable", {"menu", "icon"}, true},
      {"icon not shown", "", false, true, "no host", "no host", {"menu", "icon", "show"}, true},
  };
  for (const auto& c : cases) {
    // A new state for each row, since a broken slot doesn't recover.
    ProcessState state;
    if (c.broken_slot) break_slot(*state.tray_item);
    FakeToolkit toolkit;
    toolkit.menu_error = c.menu_error;
    toolkit.has_icon = c.has_icon;
    toolkit.show_error = c.show_error;

    const auto result = set_up_tray(state, toolkit);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(toolkit.calls, c.calls) << c.name;
    // A broken slot can't be locked, so there is nothing to look at.
    if (!c.broken_slot) {
      auto slot = state.tray_item->lock();
      ASSERT_TRUE(slot.has_value());
      EXPECT_EQ(slot->value().has_value() && *slot->value() == toolkit.item, c.stored) << c.name;
    }
  }
}

TEST(CloseDecision, HidesOnlyWhileMinimizeToTrayIsOn) {
  ProcessState state;
  EXPECT_FALSE(hides_on_close(state));
  // The temporary guard is released at the end of the statement, before hides_on_close reads the
  // slot.
  state.minimize_to_tray->lock()->value() = true;
  EXPECT_TRUE(hides_on_close(state));
  state.minimize_to_tray->lock()->value() = false;
  EXPECT_FALSE(hides_on_close(state));

  ProcessState broken;
  // Set to true before breaking, so the answer false below comes from the breakage and not from
  // the flag.
  broken.minimize_to_tray->lock()->value() = true;
  break_slot(*broken.minimize_to_tray);
  EXPECT_FALSE(hides_on_close(broken));
}

}  // namespace
}  // namespace xelvo
