// The health rules of the download servers on a fake clock: sitting out and
// its back-off, out for the run, what a 404 and a wrong body do, the choice
// of the next server, the stall rules, and the speeds kept across runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/ServerHealth.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using namespace std::chrono_literals;
using engine::ServerHealth;
using engine::StallWatch;
using State = ServerHealth::State;

// The tests move time by changing now. Function captures this, so the clock must stay where it is
// and outlive the ServerHealth built on it; each test therefore declares the clock first.
class FakeClock {
 public:
  // Starting an hour after the epoch keeps now apart from a default-constructed time point.
  ServerHealth::Clock::time_point now{std::chrono::hours(1)};
  ServerHealth::ClockFunction Function() {
    return [this] { return now; };
  }
};

// Server i listens on port 8001 + i, so index 1 is the address with 8002; the speeds test relies
// on this when it looks up stored values by address. Without priorities the list is passed on
// empty.
ServerHealth Make(FakeClock& clock, int servers = 3, std::vector<int> priorities = {}) {
  std::vector<std::string> bases;
  for (int i = 0; i < servers; ++i) bases.push_back("http://127.0.0.1:800" + std::to_string(i + 1) + "/distribution/");
  return ServerHealth(bases, priorities, clock.Function());
}

// One row: what happens to server 0, step by step, and its state after each.
struct Step {
  // The two failures differ in what Failed is told: fruitless means 0 bytes and no progress,
  // progressed means 100000 bytes and a real step. WrongBody ignores howLong.
  enum Kind { FailFruitless, FailProgressed, Succeed, WrongBody, Wait } kind;
  std::chrono::seconds howLong;  // Wait: time passing; failures: how long the attempt took
  State after;
};

struct RuleCase {
  const char* name;
  std::vector<Step> steps;
};

// Two counts run side by side. The back-off doubles with each failure: 30, 60, 120, 240, 480 s,
// then 600 instead of 960. The row of fruitless failures puts a server out at three; a failure
// with progress sets the row back to zero but leaves the back-off alone, and a success resets
// both. In the long case the last three fruitless failures are thus a new row, each of the first
// two sitting out the full 600 s.
TEST(ServerHealthRules, EachRuleStepByStep) {
  using S = Step;
  // clang-format off
  const std::vector<RuleCase> cases = {
      {"a failure sits out 30 s from the start of its attempt",
       {{S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 29s, State::SittingOut}, {S::Wait, 1s, State::Usable}}},
      {"a slow failure sits out no longer than a quick one",
       {{S::FailFruitless, 15s, State::SittingOut}, {S::Wait, 14s, State::SittingOut}, {S::Wait, 1s, State::Usable}}},
      {"the second failure in a row sits out 60 s",
       {{S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 30s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 59s, State::SittingOut}, {S::Wait, 1s, State::Usable}}},
      {"three fruitless failures in a row: out for the run",
       {{S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 30s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 60s, State::Usable},
        {S::FailFruitless, 0s, State::Out}, {S::Wait, 3600s, State::Out}}},
      {"a failure after a real step breaks the row, and the back-off still doubles to 10 min",
       {{S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 30s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 60s, State::Usable},
        {S::FailProgressed, 0s, State::SittingOut}, {S::Wait, 119s, State::SittingOut}, {S::Wait, 1s, State::Usable},
        {S::FailProgressed, 0s, State::SittingOut}, {S::Wait, 240s, State::Usable},
        {S::FailProgressed, 0s, State::SittingOut}, {S::Wait, 480s, State::Usable},
        {S::FailProgressed, 0s, State::SittingOut}, {S::Wait, 599s, State::SittingOut}, {S::Wait, 1s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 600s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 600s, State::Usable},
        {S::FailFruitless, 0s, State::Out}}},
      {"a success ends the back-off and the row",
       {{S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 30s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 60s, State::Usable},
        {S::Succeed, 1s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 30s, State::Usable},
        {S::FailFruitless, 0s, State::SittingOut}, {S::Wait, 60s, State::Usable}}},
      {"a wrong body: out at once",
       {{S::Succeed, 1s, State::Usable}, {S::WrongBody, 0s, State::Out}}},
  };
  // clang-format on
  for (const RuleCase& c : cases) {
    FakeClock clock;
    ServerHealth health = Make(clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.kind == Step::Wait) {
        // Waiting only moves the clock and tells health nothing, so StateOf has to work out the
        // end of a sit-out from the time at which it is asked.
        clock.now += step.howLong;
      } else if (step.kind == Step::WrongBody) {
        health.WrongBody(0);
      } else {
        // The ticket is taken before the clock moves, since the sit-out counts from the start of
        // the attempt: a failure after 15 s leaves 15 s to wait, not 30.
        const ServerHealth::Ticket ticket = health.Begin(0);
        clock.now += step.howLong;
        if (step.kind == Step::Succeed) health.Succeeded(ticket, 1000);
        if (step.kind == Step::FailFruitless) health.Failed(ticket, 0, false);
        if (step.kind == Step::FailProgressed) health.Failed(ticket, 100000, true);
      }
      EXPECT_EQ(health.StateOf(0), step.after) << c.name << ", step " << i;
      EXPECT_EQ(health.StateOf(1), State::Usable) << c.name << ": only server 0 is touched";
    }
  }
}

// Eight transfers that find a server dead at the same moment are one failure.
TEST(ServerHealthRules, AttemptsBegunBeforeAFailureWasCountedAreNotCountedAgain) {
  FakeClock clock;
  ServerHealth health = Make(clock);
  std::vector<ServerHealth::Ticket> tickets;
  // All eight attempts are open before the first failure is reported. That one counts; the other
  // seven began earlier than it was counted and change nothing. Counted one by one, the third
  // would already put the server out for the run.
  for (int i = 0; i < 8; ++i) tickets.push_back(health.Begin(0));
  for (const auto& t : tickets) health.Failed(t, 0, false);
  EXPECT_EQ(health.StateOf(0), State::SittingOut);
  clock.now += 30s;
  EXPECT_EQ(health.StateOf(0), State::Usable) << "sat out once, 30 s";
  // This attempt begins after the first failure was counted, so it does count, as the second of
  // the row, with a sit-out of 60 s.
  health.Failed(health.Begin(0), 0, false);
  clock.now += 60s;
  EXPECT_EQ(health.StateOf(0), State::Usable) << "the second failure of the row, not the ninth";
}

TEST(ServerHealthChoice, PriorityFirstThenSpeedSkippingWhatCannotBeAsked) {
  FakeClock clock;
  // Servers 0 and 1 share the first priority, 2 is the fallback.
  ServerHealth health = Make(clock, 3, {0, 0, 1});
  EXPECT_EQ(health.Choose("a.pak").Server, 0) << "nothing measured: list order";
  // Speed is bytes over the fake time between Begin and Succeeded. Each call also moves the shared
  // clock on by took.
  auto measure = [&](int server, std::int64_t bytes, std::chrono::seconds took) {
    const auto t = health.Begin(server);
    clock.now += took;
    health.Succeeded(t, bytes);
  };
  measure(0, 1000000, 10s);  // 100 kB/s
  EXPECT_EQ(health.Choose("a.pak").Server, 1) << "an unmeasured server of the same priority is tried";
  measure(1, 4000000, 10s);  // 400 kB/s
  EXPECT_EQ(health.Choose("a.pak").Server, 1) << "the faster of one priority";
  // 9 MB/s, over twenty times the speed of server 1, and still not chosen: speed is compared only
  // within one priority.
  measure(2, 90000000, 10s);
  EXPECT_EQ(health.Choose("a.pak").Server, 1) << "a faster server of a lower priority is not preferred";

  // Empty candidates mean that every server may be asked. The last argument is a wish, not a ban,
  // as the next call shows: it yields when no other candidate is left.
  EXPECT_EQ(health.Choose("a.pak", {}, 1).Server, 0) << "the server to avoid is passed over while another can be asked";
  EXPECT_EQ(health.Choose("a.pak", {false, true, false}, 1).Server, 1) << "and asked when it is the only one";
  EXPECT_EQ(health.Choose("a.pak", {false, true, true}).Server, 1) << "candidates limit the choice";

  // Missing is kept per server and object and is no failure: the server's state stays Usable and
  // its other objects are still fetched from it.
  health.Missing(1, "a.pak");
  EXPECT_EQ(health.Choose("a.pak").Server, 0) << "a 404 marks the object missing there";
  EXPECT_EQ(health.Choose("b.pak").Server, 1) << "only that object";
  EXPECT_EQ(health.StateOf(1), State::Usable);
  EXPECT_EQ(health.Choose("a.pak", {false, true, false}).Server, 1) << "a missing object is a last resort";

  // From here the servers are taken away one after another, so the choice for b.pak moves from 1
  // to the slower 0 and then to the fallback 2.
  health.Failed(health.Begin(1), 0, false);
  EXPECT_EQ(health.Choose("b.pak").Server, 0) << "sitting out";
  health.WrongBody(0);
  EXPECT_EQ(health.Choose("b.pak").Server, 2) << "out";

  health.Failed(health.Begin(2), 0, false);
  // Server 0 is out for good, 1 and 2 only sit out. A caller must therefore tell two kinds of -1
  // apart: with NoneLeft false it waits until RetryAt, with NoneLeft true waiting is pointless.
  const ServerHealth::Choice wait = health.Choose("b.pak");
  EXPECT_EQ(wait.Server, -1);
  EXPECT_FALSE(wait.NoneLeft);
  EXPECT_EQ(wait.RetryAt, health.SitsOutUntil(1)) << "the first to come back";
  // A wrong body also puts out a server that is already sitting out.
  health.WrongBody(1);
  health.WrongBody(2);
  EXPECT_TRUE(health.Choose("b.pak").NoneLeft);
}

TEST(ServerHealthChoice, NamesAndTheServerOfAnAddress) {
  FakeClock clock;
  // The third address has colons inside its brackets, and building the list must cope with them.
  ServerHealth health({"http://127.0.0.1:8001/distribution/", "http://cdn.example/", "https://[::1]:9/d/"}, {},
                      clock.Function());
  EXPECT_EQ(health.Name(0), "127.0.0.1:8001");
  // A name always shows a port, here the default one of http, as the address gives none.
  EXPECT_EQ(health.Name(1), "cdn.example:80");
  EXPECT_EQ(health.ServerOfURL("http://cdn.example/game/a.pak"), 1);
  EXPECT_EQ(health.ServerOfURL("http://elsewhere/a.pak"), -1);
}

TEST(ServerHealthStall, SilenceAndSlownessAgainstTheOthers) {
  const engine::ServerHealthRules rules;
  const auto start = ServerHealth::Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::int64_t bytesPerSecond;      // steady speed of the attempt
    std::chrono::seconds silentFrom;  // no byte from here on (0: never silent)
    std::chrono::seconds checkedAt;
    // Bytes per second, like bytesPerSecond. Without a value there is nothing to compare with, so
    // a slow attempt is not judged Slow.
    std::optional<double> others;
    StallWatch::Verdict expected;
  };
  using V = StallWatch::Verdict;
  // clang-format off
  const std::vector<Case> cases = {
      {"a steady body is fine",                 100000, 0s,  60s, 200000.0, V::Fine},
      {"no byte for 14 s is fine",              100000, 10s, 24s, std::nullopt, V::Fine},
      {"no byte for 15 s is a stall",           100000, 10s, 25s, std::nullopt, V::Silent},
      {"below a tenth of the others for 30 s",  9000,   0s,  31s, 100000.0, V::Slow},
      {"below a tenth for less than 30 s",      9000,   0s,  29s, 100000.0, V::Fine},
      {"above a tenth",                         11000,  0s,  60s, 100000.0, V::Fine},
      {"slow, but no other server measured",    9000,   0s,  60s, std::nullopt, V::Fine},
  };
  // clang-format on
  for (const Case& c : cases) {
    StallWatch watch(start, rules);
    std::int64_t bytes = 0;
    // One report a second with the running total. After silentFrom the reports go on with an
    // unchanged total, so silence means that the total stopped growing, not that Progress is no
    // longer called. With the last byte at 10 s, a check at 24 s sees 14 s of silence and one at
    // 25 s sees 15.
    for (auto t = 1s; t <= c.checkedAt; t += 1s) {
      if (c.silentFrom == 0s || t <= c.silentFrom) bytes += c.bytesPerSecond;
      watch.Progress(bytes, start + t);
    }
    EXPECT_EQ(watch.Check(start + c.checkedAt, c.others), c.expected) << c.name;
  }
}

TEST(ServerHealthSpeeds, KeptUnderAKeyOfTheirOwnAndFadingWithTime) {
  doubles::FakeRegistry store;
  // A neighbour in the parent key, which saving must leave as it is.
  store.SetString("\\Software\\Velmoran", "hwid", "keep");
  const std::int64_t day = 24 * 3600, when = 1700000000;
  {
    FakeClock clock;
    ServerHealth health = Make(clock, 2);
    // Only server 1 is measured, so that saving can be seen to skip server 0.
    const auto t = health.Begin(1);
    clock.now += 100s;
    health.Succeeded(t, 50000000);  // 500 kB/s over 100 s
    ASSERT_TRUE(health.SaveSpeeds(store, when));
  }
  EXPECT_EQ(store.Get("\\Software\\Velmoran\\Servers", "http://127.0.0.1:8002/distribution/")->Text,
            "500000 60.0 1700000000")
      << "speed, weight (at most 60 s), time";
  EXPECT_FALSE(store.Get("\\Software\\Velmoran\\Servers", "http://127.0.0.1:8001/distribution/"))
      << "nothing for a server never measured";
  EXPECT_EQ(store.Get("\\Software\\Velmoran", "hwid")->Text, "keep");
  // rfind from position 0 can match only at the start, which makes this a prefix test; Writes
  // gives the paths in lower case.
  for (const auto& write : store.Writes()) EXPECT_EQ(write.rfind("software\\velmoran\\servers\\", 0), 0u) << write;

  struct Case {
    const char* name;
    std::int64_t age;
    // Old and new speeds are averaged by weight in seconds: 366667 bytes per second on the same
    // day, 300000 after a week, when the stored 60 s count as 30, and just the fresh 100000 once
    // the stored value has expired.
    double expectedSpeedAfterAFreshMeasure;  // the fresh one: 100 kB/s over 30 s
  };
  const std::vector<Case> cases = {
      {"the same day: 60 s of 500 kB/s against 30 s of 100 kB/s", 0, (500000.0 * 60 + 100000.0 * 30) / 90},
      {"a week later: half the weight", 7 * day, (500000.0 * 30 + 100000.0 * 30) / 60},
      {"two months later: gone", 60 * day, 100000.0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ServerHealth health = Make(clock, 2);
    // Each case reads the same stored value into a new ServerHealth and only the time passed in
    // differs; nothing is saved in the loop, so the cases do not affect each other.
    health.LoadSpeeds(store, when + c.age);
    const auto t = health.Begin(1);
    clock.now += 30s;
    health.Succeeded(t, 3000000);
    ASSERT_TRUE(health.Speed(1)) << c.name;
    EXPECT_NEAR(*health.Speed(1), c.expectedSpeedAfterAFreshMeasure, 1.0) << c.name;
  }

  // This is the address of server 0 in the list below, so LoadSpeeds does come across the
  // unreadable text and has to go on without throwing.
  store.SetString("\\Software\\Velmoran\\Servers", "http://127.0.0.1:8001/distribution/", "garbage");
  FakeClock clock;
  ServerHealth damaged = Make(clock, 2);
  damaged.LoadSpeeds(store, when);
  EXPECT_FALSE(damaged.Speed(0)) << "a damaged value reads as never measured";
}

}  // namespace
