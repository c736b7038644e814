// The command table's own sentences: unknown names, missing and undecodable arguments, and
// the guard against bodies that throw.
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo {
namespace {

// Tests the dispatcher by sending it a command name and raw JSON text and comparing the returned
// value or the exact error sentence. The fixture owns one recording app handle, whose process
// state is passed along with it, so a command's effects can be read back between calls. Tests of
// the shipped commands go through `call`, while the others build a local Dispatcher and add small
// commands of their own. Each test gets a new fixture, so a flag or a broken slot doesn't reach
// the next one.
class DispatcherTest : public ::testing::Test {
 protected:
  CommandResult call(std::string_view name, std::string_view args) {
    return table_.dispatch(name, args, *app_, app_->process_state());
  }

  std::shared_ptr<testing::RecordingAppHandle> app_ = testing::RecordingAppHandle::create();
  Dispatcher table_ = make_command_table();
};

TEST_F(DispatcherTest, AnswersTheSentencesOfTheContract) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // Names match byte for byte: another case or a trailing space makes a different command, and the
  // name is echoed unchanged. Arguments that are an array or don't parse at all give the same
  // sentence as an object without the key, so no separate parse error reaches the caller. A key
  // that is present with the wrong type gets the "invalid type" form, which quotes the value
  // found.
  const Case cases[] = {
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"Set_Minimize_To_Tray", R"({"enabled":true})", "Command Set_Minimize_To_Tray not found"},
      {"set_minimize_to_tray ", R"({"enabled":true})", "Command set_minimize_to_tray  not found"},
      {"", "{}", "Command  not found"},
      {"set_minimize_to_tray", "{}",
       "invalid args `enabled` for command `set_minimize_to_tray`: command set_minimize_to_tray "
       "missing required key enabled"},
      {"set_minimize_to_tray", "[]",
       "invalid args `enabled` for command `set_minimize_to_tray`: command set_minimize_to_tray "
       "missing required key enabled"},
      {"set_minimize_to_tray", "not json",
       "invalid args `enabled` for command `set_minimize_to_tray`: command set_minimize_to_tray "
       "missing required key enabled"},
      {"set_minimize_to_tray", R"({"Enabled":true})",
       "invalid args `enabled` for command `set_minimize_to_tray`: command set_minimize_to_tray "
       "missing required key enabled"},
      {"set_minimize_to_tray", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_minimize_to_tray", R"({"enabled":1})",
       "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: integer `1`, "
       "expected a boolean"},
  };
  for (const Case& c : cases) {
    const CommandResult result = call(c.name, c.args);
    // Ends the test on an unexpected success, because error() below has a meaning only for a
    // failed result.
    ASSERT_FALSE(result.has_value()) << c.name << " " << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(DispatcherTest, SetMinimizeToTrayWritesTheFlagAndIgnoresOtherKeys) {
  // Locks, copies the flag out and lets the temporary guard go before returning, so the slot is
  // free again when the next command needs it.
  auto read_flag = [&] { return *app_->process_state().minimize_to_tray->lock()->value(); };
  EXPECT_FALSE(read_flag());
  // Success without a result is a default-constructed Json. The extra key "other" is no error.
  EXPECT_EQ(call("set_minimize_to_tray", R"({"enabled":true,"other":[1,2]})").value(), Json());
  EXPECT_TRUE(read_flag());
  // A rejected call leaves the flag as it was.
  EXPECT_FALSE(call("set_minimize_to_tray", R"({"enabled":"false"})").has_value());
  EXPECT_TRUE(read_flag());
  EXPECT_EQ(call("set_minimize_to_tray", R"({"enabled":false})").value(), Json());
  EXPECT_FALSE(read_flag());
}

TEST_F(DispatcherTest, RecordArgumentsAreWrappedWithTheirKey) {
  Dispatcher table;
  // The body hands back one decoded field, so the test can see that the record arrived filled in.
  table.add(
      "takes_storage",
      [](CommandContext&, StorageSettings s) -> CommandResult { return Json(s.outputDirectory); },
      arg<StorageSettings>("settings"));
  auto run = [&](std::string_view args) {
    return table.dispatch("takes_storage", args, *app_, app_->process_state());
  };
  EXPECT_EQ(run(R"({"settings":{"outputDirectory":"/d","retentionGigabytes":"1"}})").value(),
            Json("/d"));
  // The fault lies in an inner field, yet the sentence names the outer key `settings`, since that
  // is the name the argument was declared with.
  EXPECT_EQ(run(R"({"settings":{"outputDirectory":"/d","retentionGigabytes":10}})").error(),
            "invalid args `settings` for command `takes_storage`: invalid type: integer `10`, "
            "expected a string");
  // A repeated field is refused instead of letting the last value, "/e", win. The two raw strings
  // are joined into one text.
  EXPECT_EQ(run(R"({"settings":{"outputDirectory":"/d","outputDirectory":"/e",)"
                R"("retentionGigabytes":"1"}})")
                .error(),
            "invalid args `settings` for command `takes_storage`: duplicate field "
            "`outputDirectory`");
  EXPECT_EQ(run(R"({"settings":{"outputDirectory":"/d"}})").error(),
            "invalid args `settings` for command `takes_storage`: missing field "
            "`retentionGigabytes`");
}

TEST_F(DispatcherTest, ArgumentsDecodeInDeclarationOrderAndCommandsWithoutArgumentsIgnoreThem) {
  Dispatcher table;
  int calls = 0;
  // The body counts its runs through a captured reference, which shows below whether it was
  // entered.
  table.add(
      "two", [&](CommandContext&, std::string, bool) -> CommandResult { return ++calls; },
      arg<std::string>("first"), arg<bool>("second"));
  table.add("none", [&](CommandContext&) -> CommandResult { return "ok"; });
  // Both arguments are bad here: "first" is missing and "second" is a string where a bool is
  // needed. Only the first is reported, so decoding follows the declared order and stops at the
  // first failure, before the body runs.
  EXPECT_EQ(table.dispatch("two", R"({"second":"x"})", *app_, app_->process_state()).error(),
            "invalid args `first` for command `two`: command two missing required key first");
  EXPECT_EQ(calls, 0);
  // "garbage" isn't JSON, but a command that declares no arguments still succeeds with it.
  EXPECT_EQ(table.dispatch("none", "garbage", *app_, app_->process_state()).value(), "ok");
  EXPECT_EQ(table.dispatch("none", "[1]", *app_, app_->process_state()).value(), "ok");
}

TEST_F(DispatcherTest, NothingThrownCrossesTheDispatcher) {
  Dispatcher table;
  table.add("throws", [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); });
  // An int carries no message, so the sentence ends after "unexpectedly", whereas the
  // runtime_error above has its text added after a colon.
  table.add("throws_int", [](CommandContext&) -> CommandResult { throw 42; });
  const CommandResult first = table.dispatch("throws", "{}", *app_, app_->process_state());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Command throws failed unexpectedly: boom");
  EXPECT_EQ(table.dispatch("throws_int", "{}", *app_, app_->process_state()).error(),
            "Command throws_int failed unexpectedly");
}

TEST_F(DispatcherTest, ABodyThatFailsHoldingASlotBreaksItForLaterCommands) {
  // A full table of its own, so the failing command and set_minimize_to_tray work on the same
  // process state.
  Dispatcher table = make_command_table();
  table.add("fails_holding_flag", [](CommandContext& context) -> CommandResult {
    // The guard is still held when the throw below unwinds the body. That marks the slot broken,
    // although the dispatcher turns the exception into an ordinary error, and the next command to
    // need the slot is refused rather than shown a half-made change.
    auto flag = context.state.minimize_to_tray->lock();
    flag->value() = true;
    throw std::logic_error("half-done");
  });
  EXPECT_FALSE(table.dispatch("fails_holding_flag", "{}", *app_, app_->process_state()));
  EXPECT_EQ(
      table.dispatch("set_minimize_to_tray", R"({"enabled":false})", *app_, app_->process_state())
          .error(),
      "Process state is unavailable");
}

}  // namespace
}  // namespace xelvo
