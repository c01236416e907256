// TailRace: the rest of a slow file from a second server, into a side file.
#include "engine/TailRace.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/Log.h"
#include "engine/SaveStream.h"
#include "engine/TransferControl.h"
#include "http/HTTPDownloader.h"
#include "platform/Text.h"

namespace engine {

namespace {

// Ends the race's request at its next piece once the transfer went on without it.
class RaceAbandoned : public std::runtime_error {
 public:
  RaceAbandoned() : std::runtime_error("The other request finished first") {}
};

}  // namespace

TailRace::TailRace(std::shared_ptr<ServerHealth> servers, int server, std::string url, std::string sidePath,
                   std::int64_t from, std::int64_t size)
    : servers_(std::move(servers)),
      server_(server),
      url_(std::move(url)),
      sidePath_(std::move(sidePath)),
      from_(from),
      size_(size) {}

void TailRace::Start(const std::shared_ptr<TailRace>& race) { SubmitTransfer(race); }

void TailRace::Run(http::THTTPConnection& c) {
  if (abandoned_) return End(false);
  bool ok = false;
  std::int64_t got = 0;
  const ServerHealth::Ticket ticket = servers_->Begin(server_);
  try {
    c.UseSystemProxy = true;
    c.NotifyHandle = 0;
    c.Headers.clear();  // lines a failed request of this thread left (see DownloaderThread.cpp)
    c.URL = url_;
    c.RangeStart = from_;
    c.StreamLimit = size_ - from_;
    c.saveToStream = OpenSaveStream(sidePath_, true);
    // A whole file in place of the range would be no rest of anything.
    c.OnStreamRestart = [] { throw std::runtime_error("ranges are not honoured"); };
    c.OnStreamData = [&](const char*, std::size_t n) {
      got += static_cast<std::int64_t>(n);
      ThrottleTransfer(n);
      if (abandoned_) throw RaceAbandoned();
    };
    {
      RunningRequest running;
      ok = c.execute() && got == size_ - from_;
    }
  } catch (const RaceAbandoned&) {
    ok = false;
  } catch (const TransferPaused&) {
    abandoned_ = true;  // the player's pause judges no server; the transfer resumes on its own
  } catch (const std::exception&) {
    ok = false;  // the connection keeps the reason
  }
  c.saveToStream.reset();
  c.OnStreamData = nullptr;
  c.OnStreamRestart = nullptr;
  c.StreamLimit = -1;
  if (ok) {
    servers_->Succeeded(ticket, got);
  } else if (!abandoned_) {
    servers_->Failed(ticket, got, false);
    addToLog("Second request for the rest of " + url_ +
             " failed: " + (c.FailureReason.empty() ? std::string("no reply") : c.FailureReason));
  }
  End(ok);
}

void TailRace::Refuse(const std::string&) { End(false); }

void TailRace::End(bool won) {
  std::lock_guard<std::mutex> guard(lock_);
  ended_ = true;
  won_ = won && !abandoned_;
  if (!won_) RemoveSaveFile(sidePath_);
}

bool TailRace::Claim() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ended_ || !won_ || claimed_ || abandoned_) return false;
  claimed_ = true;
  return true;
}

void TailRace::Abandon() {
  std::lock_guard<std::mutex> guard(lock_);
  if (claimed_) return;
  abandoned_ = true;
  if (ended_ && won_) RemoveSaveFile(sidePath_);  // it won, but nobody takes its bytes
  won_ = false;
}

}  // namespace engine
