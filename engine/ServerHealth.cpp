// ServerHealth and StallWatch: the rules of engine/ServerHealth.h.
#include "engine/ServerHealth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "http/HTTPDownloader.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace engine {

namespace {

// Ranks servers by priority and measured speed, and judges whether a running attempt has stalled.
// A caller takes a server from Choose, gets a ticket from Begin, and hands that ticket to
// Succeeded or Failed, which update the measured speed and the back-off that the next Choose
// reads. One mutex guards this changing state, while the server list and its names are fixed at
// construction and read without it. StallWatch holds no lock and is fed by its owner: Progress
// records byte totals, and Check compares them with the clock and a median passed in.
double SecondsOf(ServerHealth::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string NameOf(const std::string& base) {
  const http::ParsedURL u = http::ParseURL(base);
  if (u.Host.empty()) return base;
  return u.Host + ":" + u.Port;
}

// A measurement shorter than this says more about latency than speed.
constexpr double kShortestMeasure = 0.05;

// A server's reason as the list of every server's reasons shows it: the
// server's name leads, so the reason's own mention of it goes.
std::string WithoutName(std::string reason, const std::string& name) {
  // The name is matched together with the word before it, so "timed out from a:80 (5 s)" becomes
  // "timed out (5 s)" with no stray preposition left behind.
  for (const char* word : {" from ", " to ", " by "}) {
    const std::string mention = word + name;
    for (std::size_t at = reason.find(mention); at != std::string::npos; at = reason.find(mention, at))
      reason.erase(at, mention.size());
  }
  return reason;
}

std::string AttemptsText(int attempts) {
  return platform::DecimalText(attempts) + (attempts == 1 ? " attempt" : " attempts");
}

}  // namespace

std::string ServerHealth::EachServersReason(const std::vector<Outcome>& outcomes) const {
  std::string reasons;
  for (std::size_t i = 0; i < outcomes.size() && i < servers_.size(); ++i) {
    const Outcome& o = outcomes[i];
    const std::string& name = servers_[i].Name;
    // Zero attempts leaves no reason text to quote, so the entry explains why the server was
    // passed over instead.
    const std::string why = o.Attempts == 0 ? "not asked: out of the rotation after failures of other downloads"
                                            : WithoutName(o.Reason, name) + " (" + AttemptsText(o.Attempts) + ")";
    reasons += (reasons.empty() ? "" : "; ") + name + ": " + why;
  }
  return reasons;
}

ServerHealth::ServerHealth(std::vector<std::string> servers, std::vector<int> priorities, ClockFunction clock,
                           Rules rules)
    : rules_(rules), clock_(clock ? std::move(clock) : ClockFunction(&Clock::now)) {
  servers_.resize(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers_[i].Base = std::move(servers[i]);
    servers_[i].Name = NameOf(servers_[i].Base);
    // A priority list that is too short is filled up with list positions: {0, 5} for three servers
    // gives 0, 5 and 2.
    servers_[i].Priority = i < priorities.size() ? priorities[i] : static_cast<int>(i);
  }
}

int ServerHealth::ServerOfURL(const std::string& url) const {
  int best = -1;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const std::string& base = servers_[i].Base;
    // The longest matching base wins, so a server whose address extends another's is still
    // recognised; an empty base would match every URL and is skipped.
    if (!base.empty() && url.compare(0, base.size(), base) == 0 && base.size() > longest) {
      best = static_cast<int>(i);
      longest = base.size();
    }
  }
  return best;
}

// Takes no lock itself: callers already hold lock_, which is not recursive. The same goes for
// AddMeasure.
std::optional<double> ServerHealth::SpeedOf(const Server& s) const {
  if (s.Seconds < kShortestMeasure || s.Bytes <= 0) return std::nullopt;
  return s.Bytes / s.Seconds;
}

// Reserves nothing, so several threads may be given the same server at once. The clock is read
// once, so all servers are judged against the same moment.
ServerHealth::Choice ServerHealth::Choose(const std::string& object, const std::vector<bool>& candidates,
                                          int avoid) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Clock::time_point now = clock_();
  auto candidate = [&](std::size_t i) { return candidates.empty() || (i < candidates.size() && candidates[i]); };
  // Lower is better: priority, then speed (unmeasured first), then list order.
  auto better = [&](std::size_t a, std::size_t b) {
    if (servers_[a].Priority != servers_[b].Priority) return servers_[a].Priority < servers_[b].Priority;
    // Unmeasured servers get infinity, which puts them ahead of measured ones; two of them compare
    // equal and fall through to list order.
    const double inf = std::numeric_limits<double>::infinity();
    const double sa = SpeedOf(servers_[a]).value_or(inf), sb = SpeedOf(servers_[b]).value_or(inf);
    if (sa != sb) return sa > sb;
    return a < b;
  };
  // Passes from the best kind of choice to the last resort.
  for (int pass = 0; pass < 3; ++pass) {
    // Pass 0 skips servers marked missing and the one to avoid, pass 1 lets the avoided one back
    // in, and pass 2 also accepts those marked missing. Servers that are out or sitting out are
    // refused in every pass.
    int best = -1;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      const Server& s = servers_[i];
      if (!candidate(i) || s.Out || s.Until > now) continue;
      const bool missing = missing_.count({static_cast<int>(i), object}) != 0;
      if (pass == 0 && (missing || static_cast<int>(i) == avoid)) continue;
      if (pass == 1 && missing) continue;
      if (best < 0 || better(i, static_cast<std::size_t>(best))) best = static_cast<int>(i);
    }
    if (best >= 0) return Choice{best, false, now};
  }
  Choice none;
  none.NoneLeft = true;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const Server& s = servers_[i];
    if (!candidate(i) || s.Out) continue;
    // The first remaining candidate sets RetryAt and later ones can only bring it forward: servers
    // returning at 40 s and 70 s give 40 s. NoneLeft stays true only if every candidate is out.
    if (none.NoneLeft || s.Until < none.RetryAt) none.RetryAt = s.Until;
    none.NoneLeft = false;
  }
  return none;
}

ServerHealth::Ticket ServerHealth::Begin(int server) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The failure count is copied into the ticket so that Failed can tell whether another attempt
  // has reported a failure since.
  return Ticket{server, servers_[static_cast<std::size_t>(server)].Round, clock_()};
}

void ServerHealth::AddMeasure(Server& s, std::int64_t bytes, Clock::duration took) {
  if (bytes <= 0 || took <= Clock::duration::zero()) return;
  s.Bytes += static_cast<double>(bytes);
  s.Seconds += SecondsOf(took);
}

void ServerHealth::Succeeded(const Ticket& ticket, std::int64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  Server& s = servers_[static_cast<std::size_t>(ticket.Server)];
  AddMeasure(s, bytes, clock_() - ticket.Started);
  // The measurement is kept even for a server that is out, but a late success does not bring it
  // back.
  if (s.Out) return;
  s.Level = 0;
  s.FruitlessInARow = 0;
  s.Until = Clock::time_point{};
}

void ServerHealth::Failed(const Ticket& ticket, std::int64_t bytes, bool progressed) {
  std::lock_guard<std::mutex> guard(lock_);
  Server& s = servers_[static_cast<std::size_t>(ticket.Server)];
  AddMeasure(s, bytes, clock_() - ticket.Started);
  // If eight attempts begin at round 4, the first failure moves the server to round 5 and the
  // other seven no longer match, so they add only their bytes and time.
  if (s.Out || ticket.Round != s.Round) return;  // counted already, by the attempt that found it first
  ++s.Round;
  ++s.Level;
  s.FruitlessInARow = progressed ? 0 : s.FruitlessInARow + 1;
  if (s.FruitlessInARow >= rules_.FruitlessFailuresForOut) {
    s.Out = true;
    return;
  }
  std::chrono::milliseconds sitOut = rules_.FirstSitOut;
  // With the default figures, levels 1 to 5 give 30, 60, 120, 240 and 480 s; level 6 reaches 960 s
  // and is cut to 600 s below.
  for (int i = 1; i < s.Level && sitOut < rules_.LongestSitOut; ++i) sitOut *= 2;
  sitOut = std::min(sitOut, rules_.LongestSitOut);
  // Counting from the start means a first failure that took 15 s to show leaves only 15 s to wait.
  // The max keeps a later return time already set.
  s.Until = std::max(s.Until, ticket.Started + sitOut);
}

void ServerHealth::Missing(int server, const std::string& object) {
  std::lock_guard<std::mutex> guard(lock_);
  missing_.insert({server, object});
}

bool ServerHealth::IsMissing(int server, const std::string& object) const {
  std::lock_guard<std::mutex> guard(lock_);
  return missing_.count({server, object}) != 0;
}

void ServerHealth::WrongBody(int server) {
  if (server < 0 || server >= Count()) return;
  std::lock_guard<std::mutex> guard(lock_);
  servers_[static_cast<std::size_t>(server)].Out = true;
}

ServerHealth::State ServerHealth::StateOf(int server) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Server& s = servers_[static_cast<std::size_t>(server)];
  if (s.Out) return State::Out;
  return s.Until > clock_() ? State::SittingOut : State::Usable;
}

ServerHealth::Clock::time_point ServerHealth::SitsOutUntil(int server) const {
  std::lock_guard<std::mutex> guard(lock_);
  return servers_[static_cast<std::size_t>(server)].Until;
}

std::optional<double> ServerHealth::Speed(int server) const {
  std::lock_guard<std::mutex> guard(lock_);
  return SpeedOf(servers_[static_cast<std::size_t>(server)]);
}

std::optional<double> ServerHealth::MedianSpeedOfOthers(int server) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<double> speeds;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    // Servers that are out don't count, but those sitting out do, since their measured speed still
    // holds.
    if (static_cast<int>(i) == server || servers_[i].Out) continue;
    if (std::optional<double> v = SpeedOf(servers_[i])) speeds.push_back(*v);
  }
  if (speeds.empty()) return std::nullopt;
  std::sort(speeds.begin(), speeds.end());
  const std::size_t n = speeds.size();
  return n % 2 == 1 ? speeds[n / 2] : (speeds[n / 2 - 1] + speeds[n / 2]) / 2;
}

void ServerHealth::LoadSpeeds(platform::RegistryStore& store, std::int64_t wallSeconds) {
  if (!store.KeyExists(kServerHealthKey)) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (Server& s : servers_) {
    const std::optional<std::string> text = store.ReadString(kServerHealthKey, s.Base);
    if (!text) continue;
    std::istringstream in(*text);
    double speed = 0, weight = 0;
    long long when = 0;
    if (!(in >> speed >> weight >> when) || !std::isfinite(speed) || !std::isfinite(weight) || speed <= 0 ||
        weight <= 0)
      continue;  // damaged: as if never measured
    // A stored time ahead of the current clock counts as age zero, so it can't raise the weight.
    const double age = static_cast<double>(std::max<std::int64_t>(0, wallSeconds - when));
    weight = std::min(weight, rules_.StoredWeightCap) *
             std::pow(0.5, age / static_cast<double>(rules_.StoredHalfLifeSeconds));
    if (weight < 1.0) continue;  // faded away
    // Stored speed becomes ordinary bytes and seconds: 1,000,000 B/s at weight 30 adds 30,000,000
    // bytes over 30 s, and 10 s at 4,000,000 B/s then gives 1,750,000. This adds rather than
    // replaces, so loading twice would count it twice.
    s.Bytes += speed * weight;
    s.Seconds += weight;
  }
}

bool ServerHealth::SaveSpeeds(platform::RegistryStore& store, std::int64_t wallSeconds) const {
  std::lock_guard<std::mutex> guard(lock_);
  bool ok = true;
  for (const Server& s : servers_) {
    const std::optional<double> speed = SpeedOf(s);
    if (!speed || s.Base.empty()) continue;
    char text[96];
    // A speed not measured again this run is also stamped with the current time; its weight was
    // already faded on loading, so the fading carries on from there.
    std::snprintf(text, sizeof text, "%.0f %.1f %lld", *speed, std::min(s.Seconds, rules_.StoredWeightCap),
                  static_cast<long long>(wallSeconds));
    // The write comes before "&& ok", so one refused value doesn't stop the remaining servers from
    // being saved.
    ok = store.WriteString(kServerHealthKey, s.Base, text) && ok;
  }
  return ok;
}

StallWatch::StallWatch(ServerHealth::Clock::time_point started, const ServerHealth::Rules& rules)
    : rules_(rules), started_(started), lastByte_(started) {
  // This first sample, together with the size check when trimming, keeps samples_ from ever being
  // empty, which front() and back() rely on.
  samples_.emplace_back(started, 0);
}

void StallWatch::Progress(std::int64_t bytes, ServerHealth::Clock::time_point now) {
  // Only a growing total counts as a sign of life; repeating the same figure doesn't postpone the
  // silence verdict.
  if (bytes > bytes_) lastByte_ = now;
  bytes_ = std::max(bytes_, bytes);
  if (now - samples_.back().first >= std::chrono::seconds(1)) samples_.emplace_back(now, bytes_);
  // Keep one sample at or before the start of the window.
  while (samples_.size() > 1 && now - samples_[1].first >= rules_.SlowWindow) samples_.pop_front();
}

double StallWatch::RecentSpeed(ServerHealth::Clock::time_point now) const {
  const auto& [since, bytes] = samples_.front();
  const double seconds = SecondsOf(now - since);
  return seconds > 0 ? static_cast<double>(bytes_ - bytes) / seconds : 0;
}

StallWatch::Verdict StallWatch::Check(ServerHealth::Clock::time_point now, std::optional<double> othersMedian) const {
  if (now - lastByte_ >= rules_.Silence) return Verdict::Silent;
  // With a median of 1,000,000 B/s and the default fraction, an attempt is slow below 100,000 B/s,
  // and never before a full window has run.
  if (othersMedian && *othersMedian > 0 && now - started_ >= rules_.SlowWindow &&
      now - samples_.front().first >= rules_.SlowWindow && RecentSpeed(now) < rules_.SlowFraction * *othersMedian)
    return Verdict::Slow;
  return Verdict::Fine;
}

}  // namespace engine
