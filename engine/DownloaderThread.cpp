// TDownloader: one transfer, run by a thread of the transfer pool.
#include "engine/DownloaderThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/FileHelpers.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/SaveStream.h"
#include "engine/Shutdown.h"
#include "engine/StreamDigest.h"
#include "engine/TailRace.h"
#include "sha/SHA256.h"
#include "engine/TransferControl.h"
#include "engine/TransferPool.h"
#include "platform/GameFolder.h"
#include "platform/FileStream.h"
#include "platform/Socket.h"
#include "platform/Text.h"

namespace engine {

namespace {

std::atomic<std::int64_t> firstRetryDelayMs{1000};
// File transfers started and not yet ended (waiting for a thread or running):
// how many are left, for the tail race.
std::atomic<int> unfinishedFileTransfers{0};
std::atomic<std::int64_t> longestRetryDelayMs{30000};

// A file transfer gives up after this many answers "not found", or this many
// failed attempts in a row that brought no new byte.
constexpr int kNotFoundAttempts = 3;
constexpr int kFruitlessAttempts = 8;
// An attempt counts as fruitful when it takes the file further than it ever
// was by a real step (32 KiB, or a sixteenth of a smaller file) or to its end:
// bytes fetched again after a restart from byte 0 are not new, and a server
// that drips a few bytes per attempt must not keep the job alive for weeks.
constexpr std::int64_t kFruitfulBytes = 32 * 1024;

// A request that failed before its reply (a refused connect) leaves the lines
// it was to send in the connection's Headers, and the connection would send
// them again in front of the next request's own (a second request line: nginx
// answers 400). A transfer adds no lines of its own, so it drops whatever is
// there before each request.
void DropStaleHeaderLines(http::THTTPConnection& c) { c.Headers.clear(); }

std::int64_t FruitfulStep(std::int64_t expectedSize) {
  if (expectedSize <= 0) return 1;
  return std::max<std::int64_t>(1, std::min(kFruitfulBytes, expectedSize / 16));
}

// Why the last exchange failed, in the connection's words when it has them.
std::string FailureOf(const http::THTTPConnection& c) {
  if (!c.FailureReason.empty()) return c.FailureReason;
  if (c.LastError() != 0) return platform::SocketErrorText(c.LastError());
  if (c.ResultCode != 0) return "HTTP " + platform::DecimalText(c.ResultCode) + " " + c.ResultString;
  return "No reply";
}

}  // namespace

void SetRetryDelaysForTesting(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  firstRetryDelayMs = first.count() > 0 ? first.count() : 1000;
  longestRetryDelayMs = longest.count() > 0 ? longest.count() : 30000;
}

struct TDownloader::Work : TransferTask {
  // Copies of the owner's settings, taken at Start.
  std::string url;
  std::int32_t notifyId = 0;
  std::uint32_t doneMessage = 0;
  platform::WindowHandle notifyWindow = 0;
  std::string saveAs;
  std::int64_t expectedSize = -1;
  bool flushWhenDone = false;
  bool wantSha256 = false;
  std::shared_ptr<ServerHealth> health;
  std::string serverPath;
  std::vector<std::string> otherUrls;
  std::shared_ptr<std::string> answered;

  // The transfer's own results until they are handed to the owner.
  std::unique_ptr<http::THTTPConnection> connection;
  std::string fileSHA1;
  std::string fileSHA256;
  std::string documentSHA256;
  std::string errorText;
  bool diskFull = false;
  std::int32_t replyStatus = 0;
  std::vector<int> serversThatSent;

  std::mutex lock;
  std::condition_variable ended;
  TDownloader* owner = nullptr;  // cleared when the owner is destroyed first
  bool finished = false;
  std::atomic<bool> counted{false};  // in unfinishedFileTransfers

  void Uncount() {
    if (counted.exchange(false)) --unfinishedFileTransfers;
  }

  void Run(http::THTTPConnection& kept) override;
  void Refuse(const std::string& reason) override {
    errorText = reason;
    Finish();
  }

  void FetchIntoMemory();
  // One address of a memory fetch; true when it answered 200. last: no other
  // address follows (a failure waits as a lone fetch's does).
  bool FetchOnce(bool last);
  void FetchIntoFile(http::THTTPConnection& c);
  void FetchFromServers(http::THTTPConnection& c);
  // Hands the results over and posts the message: the last act of a transfer.
  void Finish();
};

void TDownloader::Work::Run(http::THTTPConnection& kept) {
  errorText.clear();
  try {
    if (saveAs.empty()) {
      FetchIntoMemory();
    } else if (health && health->Count() > 0) {
      FetchFromServers(kept);
    } else {
      FetchIntoFile(kept);
    }
  } catch (const platform::DiskFullError& e) {
    errorText = e.what();
    diskFull = true;
  } catch (const std::exception& e) {
    errorText = e.what();
    if (errorText.empty()) errorText = "Unknown error";
  } catch (...) {
    errorText = "Unknown error";
  }
  Finish();
}

void TDownloader::Work::FetchIntoMemory() {
  // The other addresses are asked in order while one fails; the last failure
  // is reported as a lone one is.
  for (std::size_t next = 0;; ++next) {
    const bool last = next >= otherUrls.size();
    if (FetchOnce(last) || last || IsShuttingDown()) return;
    url = otherUrls[next];
  }
}

bool TDownloader::Work::FetchOnce(bool last) {
  connection = std::make_unique<http::THTTPConnection>();
  connection->URL = url;
  connection->UseSystemProxy = true;  // the player's proxy (platform/Proxy.h)
  connection->NotifyHandle = notifyWindow;
  connection->NotifyId = notifyId;
  // One attempt; its failure is reported a second later, as the windows expect.
  // Only a 200 reply is a manifest, a signature or a rating: any other status
  // is a failed fetch, its body never handed on (an error page is no data).
  // The SHA-256 is taken while the body arrives, so a manifest's signature
  // check after the last byte does not read it all again.
  sha::Sha256 digest;
  std::int64_t digested = 0;
  connection->OnDocumentData = [&](const char* data, std::size_t count) {
    digest.Update(data, count);
    digested += static_cast<std::int64_t>(count);
  };
  bool ok = connection->execute();
  if (ok) replyStatus = connection->ResultCode;
  connection->OnDocumentData = nullptr;
  // Bytes of an earlier reply of the same fetch (a redirect's body) make the
  // count differ from the Document: then the digest is not the Document's.
  if (ok && connection->ResultCode == 200 && digested == connection->Document.Size())
    documentSHA256 = digest.FinalHex();
  if (ok && connection->ResultCode != 200) {
    ok = false;
    connection->FailureReason = "HTTP " + platform::DecimalText(connection->ResultCode) +
                                (connection->ResultString.empty() ? "" : " " + connection->ResultString) + " from " +
                                url;
    connection->Document.Clear();
    connection->DownloadSize = 0;
  }
  if (!ok) {
    addToLog("Fetch of " + url + " failed: " + FailureOf(*connection));
    FlushLog();  // an error is on disk at once, not at the next interval
    if (last) WaitForShutdown(std::chrono::milliseconds(firstRetryDelayMs.load()));
  } else if (answered) {
    *answered = url;
  }
  return ok;
}

void TDownloader::Work::FetchIntoFile(http::THTTPConnection& c) {
  c.UseSystemProxy = true;  // the player's proxy (platform/Proxy.h)
  const unsigned shutdowns = ShutdownsRequested();
  auto ending = [&] { return IsShuttingDown() || ShutdownsRequested() != shutdowns; };
  FileDigest digest;
  if (wantSha256) digest.AlsoSHA256();
  bool digestKnown = false;  // digest covers exactly the file's bytes
  int notFound = 0;
  int fruitless = 0;
  int attempts = 0;
  std::int64_t furthest = -1;  // the longest the file has been in this transfer
  std::int64_t delayMs = firstRetryDelayMs.load();

  c.NotifyHandle = notifyWindow;
  c.NotifyId = notifyId;
  // The piece is on disk and in the digest before the limit holds the reader
  // back, so a pause raised here leaves the two in step.
  c.OnStreamData = [&](const char* data, std::size_t count) {
    digest.Update(data, count);
    ThrottleTransfer(count);
  };
  c.OnStreamRestart = [&] { digest.Reset(); };
  const int usualFloor = c.MinSpeedBytesPerSecond;
  struct Detach {
    http::THTTPConnection& c;
    int floor;
    ~Detach() {
      c.saveToStream.reset();
      c.OnStreamData = nullptr;
      c.OnStreamRestart = nullptr;
      c.StreamLimit = -1;
      c.MinSpeedBytesPerSecond = floor;
    }
  } detach{c, usualFloor};

  for (;;) {
    // A paused transfer waits here, without a connection, and goes on from
    // the bytes on disk.
    if (!WaitWhilePaused()) break;
    std::int64_t size = GetFileSize(saveAs);
    if (size < 0) size = 0;
    if (!digestKnown || digest.Length() != size) {
      // The part on disk is read once; from here on the stream feeds the digest.
      digest.HashFilePart(saveAs, size);
      digestKnown = true;
    }
    if (expectedSize > 0 && size >= expectedSize) break;  // the install step judges it
    furthest = std::max(furthest, size);

    std::unique_ptr<platform::FileStream> file = OpenSaveStream(saveAs, size == 0);
    if (size > 0) file->SeekToEnd();
    DropStaleHeaderLines(c);
    c.URL = url;
    c.RangeStart = size;
    c.StreamLimit = expectedSize > 0 ? expectedSize - size : -1;
    c.saveToStream = std::move(file);
    // Under a limit this transfer may get far less than the usual floor.
    c.MinSpeedBytesPerSecond = SpeedFloorUnderLimit(usualFloor, MaxTransfers());
    bool ok = false;
    bool paused = false;
    {
      RunningRequest running;
      try {
        ok = c.execute();
      } catch (const TransferPaused&) {
        paused = true;  // the connection has dropped the request and itself
      }
    }
    c.saveToStream.reset();  // a stream the connection never took over is still ours to close
    if (paused) {
      addToLog("Paused: " + saveAs + " at " + platform::DecimalText(digest.Length()) + " bytes");
      continue;  // neither an attempt nor a failure
    }
    ++attempts;

    const std::int64_t reached = digest.Length();
    if (ok && (expectedSize <= 0 || reached >= expectedSize)) break;
    // Without a size to reach there is no telling a short file from a whole
    // one: one attempt, judged by the install step.
    if (expectedSize < 0 || ending()) break;

    std::string why = ok ? "The server ended the reply after " + platform::DecimalText(reached) + " of " +
                               platform::DecimalText(expectedSize) + " bytes"
                         : FailureOf(c);
    const bool fruitful = reached >= furthest + FruitfulStep(expectedSize) ||
                          (expectedSize > 0 && reached >= expectedSize);
    furthest = std::max(furthest, reached);
    if (fruitful) {
      fruitless = 0;
      delayMs = firstRetryDelayMs.load();
    } else {
      ++fruitless;
    }
    const bool gone = c.ResultCode == 404 || c.ResultCode == 410;
    if (gone) ++notFound;
    if ((gone && notFound >= kNotFoundAttempts) || fruitless >= kFruitlessAttempts) {
      errorText = "Cannot download " + url + ": " + why + " (" + platform::DecimalText(attempts) + " attempts)";
      addToLog(errorText);
      return;
    }
    addToLog("Download of " + saveAs + " failed: " + why + "; next attempt in " +
             platform::DecimalText((delayMs + 999) / 1000) + " s");
    if (WaitForShutdown(std::chrono::milliseconds(delayMs)) || ending()) break;
    delayMs = std::min(delayMs * 2, longestRetryDelayMs.load());
  }

  if (ending()) return;
  if (flushWhenDone) platform::FileStream::Open(saveAs, platform::FileStream::Mode::WriteExclusive)->Flush();
  addToLog("Get SHA1 of " + saveAs);
  fileSHA1 = digest.SHA1();
  fileSHA256 = digest.SHA256();
  addToLog("File " + saveAs + " sha1 " + platform::LowerCaseAscii(fileSHA1));
}

namespace {

// Ends an attempt whose body runs far slower than the other servers deliver.
class ServerTooSlow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the transfer's own request once a tail race has the rest of the file.
class TailRaceWon : public std::runtime_error {
 public:
  TailRaceWon() : std::runtime_error("The second request finished first") {}
};

// Writes the race's side file over the download from the race's start: the
// download is then whole (its own bytes past that start are the same bytes).
void TakeTheRest(const std::string& saveAs, const TailRace& race) {
  std::unique_ptr<platform::FileStream> file = OpenSaveStream(saveAs, false);
  file->Seek(race.From());
  std::unique_ptr<platform::FileStream> rest = platform::FileStream::Open(race.SidePath(),
                                                                          platform::FileStream::Mode::ReadShared);
  std::vector<char> buffer(1 << 20);
  for (std::size_t n; (n = rest->Read(buffer.data(), buffer.size())) > 0;) file->Write(buffer.data(), n);
  rest.reset();
  file.reset();
  RemoveSaveFile(race.SidePath());
}

std::string KiBPerSecond(double bytesPerSecond) {
  return platform::DecimalText(static_cast<std::int64_t>(bytesPerSecond / 1024)) + " KiB/s";
}

}  // namespace

// The file from the servers of health, each attempt on the server it chooses
// (see the header). The bookkeeping per server is this transfer's: its bounds
// for this file; health holds what every transfer shares.
void TDownloader::Work::FetchFromServers(http::THTTPConnection& c) {
  ServerHealth& servers = *health;
  const ServerHealth::Rules& rules = servers.Figures();
  const std::size_t count = static_cast<std::size_t>(servers.Count());
  c.UseSystemProxy = true;  // the player's proxy (platform/Proxy.h)
  const unsigned shutdowns = ShutdownsRequested();
  auto ending = [&] { return IsShuttingDown() || ShutdownsRequested() != shutdowns; };
  FileDigest digest;
  if (wantSha256) digest.AlsoSHA256();
  bool digestKnown = false;

  struct PerServer {
    int attempts = 0, notFound = 0, fruitless = 0;
    std::int64_t delayMs = 0;
    std::string reason;
  };
  std::vector<PerServer> per(count);
  for (PerServer& p : per) p.delayMs = firstRetryDelayMs.load();
  std::vector<bool> candidates(count, true);
  int lastFailed = -1;
  bool lastFruitful = false;  // the last failed attempt took the file a real step further
  std::int64_t furthest = -1;

  // The tail race, at most one per transfer; abandoned whichever way this ends.
  std::shared_ptr<TailRace> race;
  bool raceTried = false;
  struct EndRace {
    std::shared_ptr<TailRace>& race;
    ~EndRace() {
      if (race) race->Abandon();
    }
  } endRace{race};

  // Set per attempt: the watch of its stall rules and the server it asks.
  std::optional<StallWatch> watch;
  ServerHealth::Clock::time_point attemptStarted{};
  int asked = -1;
  std::int64_t attemptBytes = 0;
  ServerHealth::Clock::time_point nextCheck{};
  // Near the end of the update, a transfer far slower than another server
  // runs asks that server for the rest of the file (engine/TailRace.h).
  auto StartTailRace = [&](ServerHealth::Clock::time_point now) {
    std::vector<bool> others = candidates;
    others[static_cast<std::size_t>(asked)] = false;
    const int other = servers.Choose(serverPath, others).Server;
    if (other < 0) return;
    const std::optional<double> otherSpeed = servers.Speed(other);
    const double speed = std::max(1.0, watch->RecentSpeed(now));
    const double left = static_cast<double>(expectedSize - digest.Length()) / speed;
    if (!otherSpeed || speed >= rules.TailSlowFraction * *otherSpeed ||
        left < std::chrono::duration<double>(rules.TailLeft).count())
      return;
    raceTried = true;
    race = std::make_shared<TailRace>(health, other, servers.Base(other) + serverPath, saveAs + ".tail",
                                      digest.Length(), expectedSize);
    addToLog("Asking " + servers.Name(other) + " for the rest of " + saveAs + " from byte " +
             platform::DecimalText(digest.Length()) + " (" + servers.Name(asked) + " sends " + KiBPerSecond(speed) +
             ")");
    TailRace::Start(race);
  };
  c.NotifyHandle = notifyWindow;
  c.NotifyId = notifyId;
  c.OnStreamData = [&](const char* data, std::size_t n) {
    digest.Update(data, n);
    attemptBytes += static_cast<std::int64_t>(n);
    ThrottleTransfer(n);
    const ServerHealth::Clock::time_point now = servers.Now();
    watch->Progress(attemptBytes, now);
    // Under the player's limit every transfer is held back alike: no server
    // is slow then.
    if (now < nextCheck || SpeedLimit() > 0) return;
    nextCheck = now + std::chrono::seconds(1);
    const std::optional<double> others = servers.MedianSpeedOfOthers(asked);
    if (watch->Check(now, others) == StallWatch::Verdict::Slow)
      throw ServerTooSlow("Transfer from " + servers.Name(asked) + " at " + KiBPerSecond(watch->RecentSpeed(now)) +
                          ", below a tenth of the other servers' " + KiBPerSecond(*others));
    if (race && race->Claim()) throw TailRaceWon();
    if (!raceTried && expectedSize > 0 && unfinishedFileTransfers.load() <= rules.TailTransfers &&
        now - attemptStarted >= rules.TailJudgeAfter)
      StartTailRace(now);
  };
  c.OnStreamRestart = [&] { digest.Reset(); };
  const int usualFloor = c.MinSpeedBytesPerSecond;
  const int usualWindow = c.MinSpeedWindowMs;
  struct Detach {
    http::THTTPConnection& c;
    int floor, window;
    ~Detach() {
      c.saveToStream.reset();
      c.OnStreamData = nullptr;
      c.OnStreamRestart = nullptr;
      c.StreamLimit = -1;
      c.MinSpeedBytesPerSecond = floor;
      c.MinSpeedWindowMs = window;
    }
  } detach{c, usualFloor, usualWindow};

  for (;;) {
    if (!WaitWhilePaused()) break;
    std::int64_t size = GetFileSize(saveAs);
    if (size < 0) size = 0;
    if (!digestKnown || digest.Length() != size) {
      digest.HashFilePart(saveAs, size);
      digestKnown = true;
    }
    if (expectedSize > 0 && size >= expectedSize) break;  // the install step judges it
    furthest = std::max(furthest, size);

    ServerHealth::Choice choice = servers.Choose(serverPath, candidates, lastFailed);
    // A server that has just taken this file a real step further is asked
    // again after this transfer's own short wait when nothing else can be
    // asked now: its sit-out steers the other transfers away, but a lone
    // server that cuts its replies keeps its pace of before.
    if (choice.Server < 0 && !choice.NoneLeft && lastFailed >= 0 && lastFruitful &&
        candidates[static_cast<std::size_t>(lastFailed)] && servers.StateOf(lastFailed) != ServerHealth::State::Out)
      choice.Server = lastFailed;
    if (choice.Server < 0) {
      if (choice.NoneLeft) {
        std::vector<ServerHealth::Outcome> outcomes;
        for (const PerServer& p : per) outcomes.push_back({p.attempts, p.reason});
        errorText = "Cannot download " + serverPath + ": " + servers.EachServersReason(outcomes);
        addToLog(errorText);
        return;
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(choice.RetryAt - servers.Now());
      if (wait.count() > 0 && WaitForShutdown(wait)) break;
      if (ending()) break;
      continue;
    }
    const int s = choice.Server;
    PerServer& p = per[static_cast<std::size_t>(s)];
    if (s == lastFailed) {
      // Asked again at once (nothing else can be asked now): its own waits.
      addToLog("Next attempt for " + saveAs + " on " + servers.Name(s) + " in " +
               platform::DecimalText((p.delayMs + 999) / 1000) + " s");
      if (WaitForShutdown(std::chrono::milliseconds(p.delayMs)) || ending()) break;
      p.delayMs = std::min(p.delayMs * 2, longestRetryDelayMs.load());
    }

    std::unique_ptr<platform::FileStream> file = OpenSaveStream(saveAs, size == 0);
    if (size > 0) file->SeekToEnd();
    url = servers.Base(s) + serverPath;
    DropStaleHeaderLines(c);
    c.URL = url;
    c.RangeStart = size;
    c.StreamLimit = expectedSize > 0 ? expectedSize - size : -1;
    c.saveToStream = std::move(file);
    // The speed floor's window is the silence that makes a stall: a body that
    // brings (next to) nothing for that long ends the attempt.
    c.MinSpeedBytesPerSecond = SpeedFloorUnderLimit(usualFloor, MaxTransfers());
    c.MinSpeedWindowMs = static_cast<int>(rules.Silence.count());
    const ServerHealth::Ticket ticket = servers.Begin(s);
    watch.emplace(ticket.Started, rules);
    attemptStarted = ticket.Started;
    asked = s;
    attemptBytes = 0;
    nextCheck = ticket.Started + std::chrono::seconds(1);
    bool ok = false;
    bool paused = false;
    bool raceWon = false;
    std::string slow;
    {
      RunningRequest running;
      try {
        ok = c.execute();
      } catch (const TransferPaused&) {
        paused = true;
      } catch (const ServerTooSlow& e) {
        slow = e.what();
      } catch (const TailRaceWon&) {
        raceWon = true;
      }
    }
    c.saveToStream.reset();
    if (race && !raceWon && !(ok && digest.Length() >= expectedSize)) raceWon = race->Claim();
    if (race && raceWon) {
      // The second server finished first: its bytes complete the file.
      TakeTheRest(saveAs, *race);
      servers.Succeeded(ticket, std::max<std::int64_t>(0, race->From() - size));
      if (serversThatSent.empty() || serversThatSent.back() != s) serversThatSent.push_back(s);
      serversThatSent.push_back(race->Server());
      addToLog("Download of " + saveAs + " finished by " + servers.Name(race->Server()));
      race.reset();
      digestKnown = false;  // read once more from the disk at the top of the loop
      continue;
    }
    if (race) {
      race->Abandon();
      race.reset();
    }
    const std::int64_t reached = digest.Length();
    if (reached > size || (reached > 0 && reached < size)) {
      if (serversThatSent.empty() || serversThatSent.back() != s) serversThatSent.push_back(s);
    }
    if (paused) {
      addToLog("Paused: " + saveAs + " at " + platform::DecimalText(reached) + " bytes");
      continue;
    }
    ++p.attempts;
    const std::int64_t gained = std::max<std::int64_t>(0, reached - (reached >= size ? size : 0));
    if (ok && (expectedSize <= 0 || reached >= expectedSize)) {
      servers.Succeeded(ticket, gained);
      break;
    }
    if (expectedSize < 0 || ending()) break;

    std::string why = !slow.empty() ? slow
                      : ok          ? "The server ended the reply after " + platform::DecimalText(reached) + " of " +
                                 platform::DecimalText(expectedSize) + " bytes"
                           : FailureOf(c);
    const bool fruitful = reached >= furthest + FruitfulStep(expectedSize);
    furthest = std::max(furthest, reached);
    const bool gone = !ok && slow.empty() && (c.ResultCode == 404 || c.ResultCode == 410);
    if (gone) {
      servers.Missing(s, serverPath);
      if (++p.notFound >= kNotFoundAttempts) candidates[static_cast<std::size_t>(s)] = false;
    } else {
      servers.Failed(ticket, gained, fruitful);
    }
    if (fruitful) {
      p.fruitless = 0;
      p.delayMs = firstRetryDelayMs.load();
    } else if (++p.fruitless >= kFruitlessAttempts) {
      candidates[static_cast<std::size_t>(s)] = false;
    }
    if (servers.StateOf(s) == ServerHealth::State::Out) candidates[static_cast<std::size_t>(s)] = false;
    p.reason = why;
    lastFailed = s;
    lastFruitful = fruitful;
    addToLog("Download of " + saveAs + " failed: " + why);
  }

  if (ending()) return;
  if (flushWhenDone) platform::FileStream::Open(saveAs, platform::FileStream::Mode::WriteExclusive)->Flush();
  addToLog("Get SHA1 of " + saveAs);
  fileSHA1 = digest.SHA1();
  fileSHA256 = digest.SHA256();
  addToLog("File " + saveAs + " sha1 " + platform::LowerCaseAscii(fileSHA1));
}

void TDownloader::Work::Finish() {
  Uncount();
  std::lock_guard<std::mutex> guard(lock);
  const platform::LParam failed = errorText.empty() ? 0 : 1;
  if (owner != nullptr) {
    owner->Connection = std::move(connection);
    owner->FileSHA1 = std::move(fileSHA1);
    owner->FileSHA256 = std::move(fileSHA256);
    owner->DocumentSHA256 = std::move(documentSHA256);
    owner->ErrorText = std::move(errorText);
    owner->DiskFull = diskFull;
    owner->ReplyStatus = replyStatus;
    owner->ServersThatSent = std::move(serversThatSent);
  }
  if (doneMessage != 0) platform::PostMessage(notifyWindow, doneMessage, notifyId, failed);
  finished = true;
  ended.notify_all();
}

TDownloader::TDownloader(std::string url, std::int32_t notifyId, std::uint32_t doneMessage,
                         platform::WindowHandle notifyWindow, std::string saveAs, std::int64_t expectedSize)
    : DoneMessage(doneMessage),
      NotifyWindow(notifyWindow),
      URL(std::move(url)),
      NotifyId(notifyId),
      SaveAs(std::move(saveAs)),
      ExpectedSize(expectedSize) {}

TDownloader::~TDownloader() {
  if (!work_) return;
  if (WithdrawTransfer(*work_)) {  // never began: nothing will be posted
    work_->Uncount();
    return;
  }
  std::unique_lock<std::mutex> guard(work_->lock);
  work_->owner = nullptr;
  if (work_->finished) return;
  // A shutdown gives every worker together one short grace; a transfer still
  // running after it ends with the process (its partial file is resumed next
  // time). The wait looks up now and then for a shutdown requested meanwhile.
  while (!work_->finished) {
    if (IsShuttingDown()) {
      work_->ended.wait_until(guard, ShutdownDeadline(), [&] { return work_->finished; });
      return;
    }
    work_->ended.wait_for(guard, std::chrono::milliseconds(50));
  }
}

bool TDownloader::Withdraw() {
  if (!work_ || !WithdrawTransfer(*work_)) return false;
  work_->Uncount();
  return true;
}

void TDownloader::Start() {
  if (work_) return;  // a worker runs once
  Prepare();
  SubmitTransfer(work_);
}

void TDownloader::RunOnThisThread(http::THTTPConnection& kept) {
  if (work_) return;
  Prepare();
  work_->Run(kept);
}

void TDownloader::Prepare() {
  work_ = std::make_shared<Work>();
  work_->url = URL;
  work_->notifyId = NotifyId;
  work_->doneMessage = DoneMessage;
  work_->notifyWindow = NotifyWindow;
  work_->saveAs = SaveAs;
  work_->expectedSize = ExpectedSize;
  work_->flushWhenDone = FlushWhenDone;
  work_->wantSha256 = WantSHA256;
  work_->health = Health;
  work_->serverPath = ServerPath;
  work_->otherUrls = OtherURLs;
  work_->answered = AnsweredURL;
  work_->owner = this;
  if (!SaveAs.empty()) {
    work_->counted = true;
    ++unfinishedFileTransfers;
  }
}

}  // namespace engine
