// The gate that closes NVML while the GPUs are idle and opens it again: each case is a run of
// inputs at given times, and every step checks the action asked for and the state after it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "scheduler/power_gate.hpp"

namespace {

using ostrel::GateAction;
using ostrel::GateState;
using ostrel::PowerGate;

enum class In {
  busy,        // a poll with NVML open, some GPU in use (or a failed query)
  idle,        // a poll with NVML open, every GPU at 0 % and 0 %
  off,         // a status read with NVML closed: every GPU suspended or suspending
  on,          // a status read: some GPU active
  woken,       // a status read: some GPU active that read off since NVML closed, another active
  between,     // a status read: neither (resuming, one GPU off and one resuming)
  unknown,     // a status read: some GPU's status is none of the four, or cannot be read
  reopened,    // the caller opened NVML again
  reopen_fail, // the caller failed to
};

struct Step {
  double t;
  In in;
  GateAction want;
  GateState after;
};

struct Case {
  std::string name;
  int tries_awake; // at the start
  std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &os, const Case &c) {
  return os << c.name;
}

constexpr GateAction NONE = GateAction::none;
constexpr GateAction CLOSE = GateAction::close;
constexpr GateAction WOKEN = GateAction::reopen_woken;
constexpr GateAction AWAKE = GateAction::reopen_awake;
constexpr GateAction BLIND = GateAction::reopen_blind;
constexpr GateState OPEN = GateState::open;
constexpr GateState RELEASED = GateState::released;
constexpr GateState ASLEEP = GateState::asleep;

// Closed at 3 s and off at 13 s: the start of most cases.
std::vector<Step> to_sleep() {
  return {{0.0, In::idle, NONE, OPEN},
          {3.0, In::idle, CLOSE, RELEASED},
          {3.04, In::on, NONE, RELEASED},
          {13.0, In::off, NONE, ASLEEP}};
}

std::vector<Step> then(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Case CASES[] = {
    {"ClosesAfterThreeSecondsOfIdlePolls",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {1.0, In::idle, NONE, OPEN},
      {2.96, In::idle, NONE, OPEN},
      {3.0, In::idle, CLOSE, RELEASED}}},
    {"ABusyPollStartsTheCountAgain",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {2.9, In::busy, NONE, OPEN},
      {3.0, In::idle, NONE, OPEN},
      {5.96, In::idle, NONE, OPEN},
      {6.0, In::idle, CLOSE, RELEASED}}},
    {"NeverClosesWhileBusy",
     0,
     {{0.0, In::busy, NONE, OPEN}, {10.0, In::busy, NONE, OPEN}, {400.0, In::busy, NONE, OPEN}}},
    {"StatusReadsDoNothingWhileOpen",
     0,
     {{0.0, In::off, NONE, OPEN}, {100.0, In::on, NONE, OPEN}, {200.0, In::between, NONE, OPEN}}},
    {"PollsDoNothingWhileClosed", 0,
     then(to_sleep(), {{20.0, In::idle, NONE, ASLEEP}, {40.0, In::busy, NONE, ASLEEP}})},
    {"PoweredOffIsAsleepAndStaysSoWithoutAction", 0,
     then(to_sleep(), {{100.0, In::off, NONE, ASLEEP}, {4000.0, In::between, NONE, ASLEEP}})},
    // Blind: a status that cannot be told for a second is taken as a GPU in use, and NVML
    // stays open until every status reads a state again.
    {"AStatusUnknownForASecondTakesNvmlBackAndHoldsItOpen", 0,
     then(to_sleep(), {{20.0, In::unknown, NONE, ASLEEP},
                       {20.5, In::unknown, NONE, ASLEEP},
                       {20.96, In::unknown, NONE, ASLEEP},
                       {21.0, In::unknown, BLIND, ASLEEP},
                       {21.0, In::reopened, NONE, OPEN},
                       {21.04, In::idle, NONE, OPEN},
                       {40.0, In::unknown, NONE, OPEN},
                       {40.04, In::idle, NONE, OPEN},
                       {60.0, In::idle, NONE, OPEN},
                       {60.02, In::on, NONE, OPEN},
                       {60.04, In::idle, NONE, OPEN},
                       {63.0, In::idle, NONE, OPEN},
                       {63.04, In::idle, CLOSE, RELEASED}})},
    // Two GPUs, one never sleeps: the other, woken after it slept, is taken back as soon as
    // the wake is confirmed, not at the deadline; a single read of it does not.
    {"AGpuWokenWhileAnotherNeverSleptTakesNvmlBackAtOnce",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {3.0, In::idle, CLOSE, RELEASED},
      {3.2, In::on, NONE, RELEASED},
      {8.0, In::woken, NONE, RELEASED},
      {8.2, In::on, NONE, RELEASED},
      {9.0, In::woken, NONE, RELEASED},
      {9.06, In::woken, NONE, RELEASED},
      {9.12, In::woken, WOKEN, RELEASED},
      {9.12, In::reopened, NONE, OPEN}}},
    {"AShortSpellOfUnknownIsNotBlind", 0,
     then(to_sleep(), {{20.0, In::unknown, NONE, ASLEEP},
                       {20.96, In::unknown, NONE, ASLEEP},
                       {21.0, In::off, NONE, ASLEEP},
                       {21.5, In::unknown, NONE, ASLEEP},
                       {22.46, In::unknown, NONE, ASLEEP},
                       {22.5, In::between, NONE, ASLEEP},
                       {23.0, In::unknown, NONE, ASLEEP}})},
    {"UnknownWhileReleasedIsBlindAndCountsNoTry",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {3.0, In::idle, CLOSE, RELEASED},
      {4.0, In::unknown, NONE, RELEASED},
      {5.0, In::unknown, BLIND, RELEASED},
      {5.0, In::reopened, NONE, OPEN},
      {5.0, In::between, NONE, OPEN},
      {5.0, In::idle, NONE, OPEN},
      {7.96, In::idle, NONE, OPEN},
      {8.0, In::idle, CLOSE, RELEASED}}},
    {"ABlindOpenThatFailsIsTriedAgainFiveSecondsLater", 0,
     then(to_sleep(), {{20.0, In::unknown, NONE, ASLEEP},
                       {21.0, In::unknown, BLIND, ASLEEP},
                       {21.0, In::reopen_fail, NONE, ASLEEP},
                       {25.96, In::unknown, NONE, ASLEEP},
                       {26.0, In::unknown, BLIND, ASLEEP},
                       {26.0, In::reopen_fail, NONE, ASLEEP},
                       {27.0, In::off, NONE, ASLEEP},
                       {40.0, In::unknown, NONE, ASLEEP},
                       {41.0, In::unknown, BLIND, ASLEEP},
                       {41.0, In::reopened, NONE, OPEN}})},
    {"StillOnAtTheDeadlineOpensAgainAndWaitsThirtySeconds",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {3.0, In::idle, CLOSE, RELEASED},
      {17.96, In::on, NONE, RELEASED},
      {18.0, In::on, AWAKE, RELEASED},
      {18.0, In::reopened, NONE, OPEN},
      {18.0, In::idle, NONE, OPEN},
      {47.96, In::idle, NONE, OPEN},
      {48.0, In::idle, CLOSE, RELEASED}}},
    {"ResumingAtTheDeadlineCountsAsAwake",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {3.0, In::idle, CLOSE, RELEASED},
      {18.0, In::between, AWAKE, RELEASED}}},
    {"AfterTwoFailedTriesTheWaitIsFiveMinutes",
     2,
     {{0.0, In::idle, NONE, OPEN},
      {299.96, In::idle, NONE, OPEN},
      {300.0, In::idle, CLOSE, RELEASED},
      {314.96, In::on, NONE, RELEASED},
      {315.0, In::on, AWAKE, RELEASED},
      {315.0, In::reopened, NONE, OPEN},
      {315.0, In::idle, NONE, OPEN},
      {614.96, In::idle, NONE, OPEN},
      {615.0, In::idle, CLOSE, RELEASED}}},
    {"WokenAfterTwoActiveReadsATenthOfASecondApart", 0,
     then(to_sleep(), {{30.0, In::on, NONE, ASLEEP},
                       {30.0625, In::on, NONE, ASLEEP},
                       {30.125, In::on, WOKEN, ASLEEP},
                       {30.125, In::reopened, NONE, OPEN}})},
    {"AFlickerOfActiveDoesNotWake", 0,
     then(to_sleep(), {{30.0, In::on, NONE, ASLEEP},
                       {30.0625, In::between, NONE, ASLEEP},
                       {30.125, In::on, NONE, ASLEEP},
                       {30.1875, In::off, NONE, ASLEEP},
                       {30.25, In::on, NONE, ASLEEP},
                       {30.3125, In::on, NONE, ASLEEP},
                       {30.375, In::on, WOKEN, ASLEEP}})},
    {"ASleepBringsTheWaitBackToThreeSeconds",
     2,
     {{0.0, In::idle, NONE, OPEN},
      {300.0, In::idle, CLOSE, RELEASED},
      {310.0, In::off, NONE, ASLEEP},
      {400.0, In::on, NONE, ASLEEP},
      {400.125, In::on, WOKEN, ASLEEP},
      {400.125, In::reopened, NONE, OPEN},
      {400.25, In::idle, NONE, OPEN},
      {403.125, In::idle, NONE, OPEN},
      {403.25, In::idle, CLOSE, RELEASED}}},
    {"AFailedOpenIsTriedAgainFiveSecondsLater", 0,
     then(to_sleep(), {{30.0, In::on, NONE, ASLEEP},
                       {30.125, In::on, WOKEN, ASLEEP},
                       {30.125, In::reopen_fail, NONE, ASLEEP},
                       {31.0, In::on, NONE, ASLEEP},
                       {35.0625, In::on, NONE, ASLEEP},
                       {35.125, In::on, WOKEN, ASLEEP},
                       {35.125, In::reopened, NONE, OPEN}})},
    {"AFailedOpenAtTheDeadlineStillCountsOneTry",
     0,
     {{0.0, In::idle, NONE, OPEN},
      {3.0, In::idle, CLOSE, RELEASED},
      {18.0, In::on, AWAKE, RELEASED},
      {18.0, In::reopen_fail, NONE, RELEASED},
      {22.0, In::on, NONE, RELEASED},
      {23.0, In::on, AWAKE, RELEASED},
      {23.0, In::reopened, NONE, OPEN},
      {23.0, In::idle, NONE, OPEN},
      {52.96, In::idle, NONE, OPEN},
      {53.0, In::idle, CLOSE, RELEASED}}},
};

class PowerGateTransitions : public ::testing::TestWithParam<Case> {};

TEST_P(PowerGateTransitions, EachStepAsksForTheActionAndLeavesTheState) {
  const Case &c = GetParam();
  PowerGate gate;
  gate.tries_awake = c.tries_awake;
  for (size_t k = 0; k < c.steps.size(); ++k) {
    const Step &s = c.steps[k];
    GateAction got = NONE;
    switch (s.in) {
    case In::busy:
    case In::idle:
      got = gate.after_poll(s.t, s.in == In::idle);
      break;
    case In::off:
      got = gate.after_status(s.t, {.all_off = true, .any_active = false});
      break;
    case In::on:
      got = gate.after_status(s.t, {.all_off = false, .any_active = true});
      break;
    case In::woken:
      got = gate.after_status(s.t, {.all_off = false, .any_active = true, .any_woken = true});
      break;
    case In::between:
      got = gate.after_status(s.t, {.all_off = false, .any_active = false});
      break;
    case In::unknown:
      got = gate.after_status(s.t, {.all_off = false, .any_active = false, .any_unknown = true});
      break;
    case In::reopened:
    case In::reopen_fail:
      gate.reopened(s.t, s.in == In::reopened);
      break;
    }
    EXPECT_EQ(got, s.want) << "step " << k << " at " << s.t << " s";
    EXPECT_EQ(gate.state, s.after) << "step " << k << " at " << s.t << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerGateTransitions, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return info.param.name; });

TEST(PowerGate, TheIdleTimeNeededGrowsThreeThirtyThreeHundredAndStays) {
  const double want[] = {3.0, 30.0, 300.0, 300.0, 300.0};
  for (int tries = 0; tries < 5; ++tries) {
    PowerGate gate;
    gate.tries_awake = tries;
    EXPECT_EQ(gate.let_go_after(), want[tries]) << tries << " tries";
  }
}

} // namespace
