// ServerHealth: what one run has learnt about the download servers of a
// manifest, and which of them to ask next for an object.
//
// Servers are named by their index in the list they were created with (the
// manifest's order). Each has a priority (by default its index: the first is
// preferred); servers of equal priority are ranked by measured speed, faster
// first, a server not yet measured counting as the fastest (so it gets
// measured), ties in list order.
//
// The rules, each with its figure in ServerHealth::Rules:
//   - A failed attempt (refused, timed out, reset, 5xx, short or wrong body,
//     stalled) sends the server to sit out: 30 s after the first failure,
//     doubling with each further failure to at most 10 min, counted from the
//     start of the attempt that failed (a server is asked at most once per
//     back-off, whatever a failure took to show: a refusal is instant, a stall
//     takes 15 s; it also keeps the give-up of a run whose servers are all
//     dead under 150 s). A success ends the back-off.
//   - Three failures in a row that brought the object no real step further
//     take the server out for the run; a failure after a real step (a cut
//     half way) sits out but does not count towards the three.
//   - A failure reported for an attempt that began before the server's last
//     failure was counted is not counted again: eight transfers that all find
//     a server dead at the same moment are one failure, not eight.
//   - A 404 (or 410) marks only that object missing on that server; the
//     server's health is untouched. A missing object is asked for there again
//     only when no server without that mark can be asked now.
//   - A body that failed its digest takes the server out for the run at once.
//   - Stalls, for one attempt (StallWatch): no byte for 15 s, or below a tenth
//     of the median measured speed of the other servers over the last 30 s.
//
// Speeds: every finished or failed attempt adds its bytes and time; the speed
// is bytes over seconds. Across runs the speeds are kept in the settings store
// (kServerHealthKey, one value per server address: "<bytes per second>
// <weight in seconds> <unix time>"), fading with time: a stored figure counts
// as at most 60 s of measurement, and that weight halves with every 7 days
// since it was measured (after about two months it is gone), so this run's own
// measurements soon outweigh it and an old figure never decides alone for
// long.
//
// Every function may be called from any thread (the transfer pool's threads
// share one object); the clock is injected so the rules are tested on a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class RegistryStore;
}

namespace engine {

// The settings-store key of the measured speeds: a key of its own, so the
// launcher's key keeps exactly its values.
inline constexpr char kServerHealthKey[] = "\\Software\\Velmoran\\Servers";

// The figures of the rules above.
struct ServerHealthRules {
  std::chrono::milliseconds FirstSitOut{30000};
  std::chrono::milliseconds LongestSitOut{600000};
  int FruitlessFailuresForOut = 3;
  std::chrono::milliseconds Silence{15000};     // no byte for this long: stalled
  std::chrono::milliseconds SlowWindow{30000};  // below SlowFraction of the others' median this long: stalled
  double SlowFraction = 0.1;
  // The tail: with at most TailTransfers file transfers unfinished, a transfer
  // running for TailJudgeAfter at under TailSlowFraction of another server's
  // speed, with at least TailLeft still to go at its pace, asks that server
  // for the rest (engine/TailRace.h).
  int TailTransfers = 2;
  std::chrono::milliseconds TailJudgeAfter{5000};
  std::chrono::milliseconds TailLeft{10000};
  double TailSlowFraction = 0.25;
  double StoredWeightCap = 60;  // seconds of measurement a stored speed counts as at most
  std::int64_t StoredHalfLifeSeconds = 7 * 24 * 3600;
};

class ServerHealth {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunction = std::function<Clock::time_point()>;

  using Rules = ServerHealthRules;

  enum class State { Usable, SittingOut, Out };

  // One attempt on one server, from Begin to Succeeded or Failed.
  struct Ticket {
    int Server = -1;
    std::uint64_t Round = 0;  // the server's failure count when the attempt began
    Clock::time_point Started{};
  };

  // The next server for an object: Server >= 0 to ask now; otherwise, when
  // NoneLeft is false, the moment the first candidate comes back (RetryAt).
  struct Choice {
    int Server = -1;
    bool NoneLeft = false;
    Clock::time_point RetryAt{};
  };

  // servers: base addresses in the manifest's order; priorities: one per
  // server (lower first) or empty for the list order.
  explicit ServerHealth(std::vector<std::string> servers, std::vector<int> priorities = {}, ClockFunction clock = {},
                        Rules rules = {});

  int Count() const { return static_cast<int>(servers_.size()); }
  const std::string& Base(int server) const { return servers_[static_cast<std::size_t>(server)].Base; }
  // "host:port" of the server's address, as the connection names its peer.
  const std::string& Name(int server) const { return servers_[static_cast<std::size_t>(server)].Name; }
  // The server whose base address starts the URL; -1 when none does.
  int ServerOfURL(const std::string& url) const;
  const Rules& Figures() const { return rules_; }
  Clock::time_point Now() const { return clock_(); }

  // candidates: the servers the caller may still ask for this object (its
  // own bounds; empty = all). avoid: a server to pass over while another can
  // be asked now (the one that just failed this object), -1 for none.
  Choice Choose(const std::string& object, const std::vector<bool>& candidates = {}, int avoid = -1) const;

  Ticket Begin(int server) const;
  // bytes: what the attempt brought.
  void Succeeded(const Ticket& ticket, std::int64_t bytes);
  // progressed: the attempt took the object a real step further.
  void Failed(const Ticket& ticket, std::int64_t bytes, bool progressed);
  void Missing(int server, const std::string& object);
  bool IsMissing(int server, const std::string& object) const;
  // The body the server sent for an object failed its digest (the job calls
  // this after the transfer): out for the run.
  void WrongBody(int server);

  // What one transfer's attempts at an object brought on one server.
  struct Outcome {
    int Attempts = 0;
    std::string Reason;  // of the last failed attempt
  };
  // The give-up text of a transfer that no server is left for, one entry per
  // server in list order: "127.0.0.1:8001: Cannot connect: Connection refused
  // (3 attempts); 127.0.0.1:8002: ..." (a reason's own mention of its server
  // goes; a server never asked says so).
  std::string EachServersReason(const std::vector<Outcome>& outcomes) const;

  State StateOf(int server) const;
  Clock::time_point SitsOutUntil(int server) const;
  // Bytes per second; nullopt when never measured.
  std::optional<double> Speed(int server) const;
  // The median speed of the measured servers other than this one.
  std::optional<double> MedianSpeedOfOthers(int server) const;

  // The stored speeds of these servers, faded to wallSeconds (unix time).
  void LoadSpeeds(platform::RegistryStore& store, std::int64_t wallSeconds);
  // Writes every measured server's speed; false when the store refused one.
  bool SaveSpeeds(platform::RegistryStore& store, std::int64_t wallSeconds) const;

 private:
  struct Server {
    std::string Base, Name;
    int Priority = 0;
    std::uint64_t Round = 0;  // failures counted so far
    int Level = 0;            // back-off steps since the last success
    int FruitlessInARow = 0;
    bool Out = false;
    Clock::time_point Until{};
    double Bytes = 0, Seconds = 0;  // measured (a stored figure included)
  };
  void AddMeasure(Server& s, std::int64_t bytes, Clock::duration took);
  std::optional<double> SpeedOf(const Server& s) const;

  Rules rules_;
  ClockFunction clock_;
  mutable std::mutex lock_;
  std::vector<Server> servers_;
  std::set<std::pair<int, std::string>> missing_;
};

// The stall rules over one attempt, fed with its progress.
class StallWatch {
 public:
  enum class Verdict { Fine, Silent, Slow };
  StallWatch(ServerHealth::Clock::time_point started, const ServerHealth::Rules& rules);
  // Total bytes of the attempt so far, at now.
  void Progress(std::int64_t bytes, ServerHealth::Clock::time_point now);
  // othersMedian: the median speed of the other servers (bytes per second);
  // without one there is no "slow".
  Verdict Check(ServerHealth::Clock::time_point now, std::optional<double> othersMedian) const;
  // Bytes per second over the slow window, for the reason text.
  double RecentSpeed(ServerHealth::Clock::time_point now) const;

 private:
  ServerHealth::Rules rules_;
  ServerHealth::Clock::time_point started_, lastByte_;
  std::int64_t bytes_ = 0;
  std::deque<std::pair<ServerHealth::Clock::time_point, std::int64_t>> samples_;  // at most ~one a second
};

}  // namespace engine
