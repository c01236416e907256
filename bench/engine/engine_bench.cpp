// engine_bench: the update engine's two everyday costs, timed by bench/engine/run.sh.
//
//   engine_bench check GAME_DIR FILES [ROUNDS]
//     Writes FILES small files below GAME_DIR and a manifest that lists them all
//     with their sizes, then times proceedXML in GAME_DIR (every file present and
//     current: the launcher's check before "Play"). Prints the best and median
//     round and the files per second of the median.
//
//   engine_bench update BASE_URL SERVER_ROOT GAME_DIR
//     Builds the manifest of every file in SERVER_ROOT (sizes and SHA-1 taken
//     before the clock starts), then in the empty GAME_DIR runs the downloader's
//     way: proceedXML, downloadData, and a message loop that installs each job on
//     MSG_JOB_DONE, until every job is installed. Prints the wall time.
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/AppControl.h"
#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Xml.h"
#include "platform/WindowMessages.h"
#include "bench/lib/Timing.h"
#include "sha/SHA.h"
#include "platform/FileSystem.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::Fixed;
using bench::Median;
using bench::Say;
using bench::Seconds;

namespace {

// Takes the engine's requests without a window: messages go to stderr, apart from the result lines
// on stdout, and Terminate only sets a flag that the loop in Update tests before each wait.
class QuietApp : public engine::AppControl {
 public:
  void Terminate() override { terminated = true; }
  void ShowMessage(const std::string& text) override { std::fputs((text + "\n").c_str(), stderr); }
  bool terminated = false;
};

// The whole text must be a number: for "15x" the parse stops before the end, so ptr differs from
// last and this throws, which main turns into exit code 1.
int ToInt(const char* text) {
  int value = 0;
  const char* last = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, last, value);
  if (ec != std::errc() || ptr != last) throw std::runtime_error(std::string("not a number: ") + text);
  return value;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folders are made first because an ofstream creates a file but not its parent folders.
void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Changes only ASCII a to z, so the digits of a hex digest pass through and the locale has no say.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

int Check(const fs::path& game, int files, int rounds) {
  std::string xml = "<?xml version=\"1.0\"?>\n<manifest><servers/><packages>\n";
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    // The manifest gets the backslash spelling, while paths keeps the same name with forward
    // slashes for the disk. For i = 205 both name file205 in d5.
    const std::string rel = "Velmoran\\Content\\Paks\\d" + std::to_string(i % 100) + "\\file" + std::to_string(i) +
                            ".pak";
    // Sizes run from 1 to 200 bytes (i = 205 gives 6). None is zero, which matters below because
    // SizeQueryTimes returns nothing when the sizes add up to zero.
    const std::string content(static_cast<std::size_t>(1 + i % 200), 'v');
    paths.push_back("Velmoran/Content/Paks/d" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".pak");
    WriteAll(game / paths.back(), content);
    xml += "<file file=\"" + rel + "\" size=\"" + std::to_string(content.size()) + "\"><part file=\"" + rel +
           "\" sha1=\"" + Upper(sha::SHA1Hex(content)) + "\"/></file>\n";
  }
  xml += "</packages></manifest>\n";
  // The names in paths are relative to the game folder, so the size queries below work only from
  // inside it.
  platform::ChangeCurrentDirectory(game.string());

  // Parsing is timed once on its own and reported as load_ms; the rounds below reuse the parsed
  // document.
  const auto load_start = Clock::now();
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(xml);
  const double load = Seconds(Clock::now() - load_start);

  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto list = engine::proceedXML(*doc);
    times.push_back(Seconds(Clock::now() - start));
    // A job or an error means the files did not count as current, so the round would have timed
    // something other than the everyday check.
    if (!list->ErrorText.empty() || !list->Jobs.empty()) {
      std::fputs(
          ("check: expected no job, got " + std::to_string(list->Jobs.size()) + " " + list->ErrorText + "\n").c_str(),
          stderr);
      return 1;
    }
  }
  // Median sorts a copy of its own; this sort is what makes times.front() the best round.
  std::sort(times.begin(), times.end());
  const double median = Median(times);

  // The floor: one size query per listed file, nothing else (what any check by
  // size has to pay on this file system).
  const std::vector<double> floor_times = bench::SizeQueryTimes(paths, rounds);
  if (floor_times.empty()) return 1;
  const double floor_median = Median(floor_times);
  Say("check files=" + std::to_string(files) + " manifest_bytes=" + std::to_string(xml.size()) +
      " load_ms=" + Fixed(load * 1000, 1) + " best_ms=" + Fixed(times.front() * 1000, 1) +
      " median_ms=" + Fixed(median * 1000, 1) + " files_per_s=" + Fixed(files / median, 0));
  // Both medians cover the same files, so 2.00 means the check takes twice as long as the bare
  // size queries.
  Say("check size-query floor (one stat per file): median_ms=" + Fixed(floor_median * 1000, 1) +
      " ratio proceedXML/floor=" + Fixed(median / floor_median, 2));
  return 0;
}

int Update(const std::string& base_url, const fs::path& root, const fs::path& game) {
  std::string xml = "<manifest><packages>";
  int count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    const std::string content = ReadAll(entry.path());
    xml += "<file file=\"" + rel + "\" size=\"" + std::to_string(content.size()) + "\"><part file=\"" + rel +
           "\" sha1=\"" + Upper(sha::SHA1Hex(content)) + "\"/></file>";
    ++count;
  }
  xml += "</packages></manifest>";
  fs::create_directories(game);
  platform::ChangeCurrentDirectory(game.string());

  QuietApp app;
  engine::SetAppControl(&app);
  engine::DistributionURL = base_url;
  engine::IsDownloaderProcess = true;
  // Declared before the window because the handler holds a reference to it; the list itself is
  // assigned only once the clock runs.
  std::unique_ptr<engine::TDownloadList> list;
  int installed = 0;
  const platform::WindowHandle window = platform::RegisterWindow([&](const platform::WindowMessage& m) {
    // wParam is the job's index in the list; anything outside the list is dropped.
    if (m.wParam < 0 || m.wParam >= static_cast<std::int64_t>(list->Jobs.size())) return;
    engine::TJobToDo& job = *list->Jobs[static_cast<std::size_t>(m.wParam)];
    // Progress arrives in units of 1024 bytes. The LL factor makes the product 64-bit: 3145728
    // units become 3221225472 bytes, too many for 32 bits.
    if (m.Msg == engine::MSG_STREAM_PROGRESS) job.Downloaded = static_cast<std::int32_t>(m.lParam) * 1024LL;
    if (m.Msg == engine::MSG_STREAM_COMPLETE) job.Downloaded = job.Size;
    // The Installed test keeps a repeated message from installing a job again and counting it
    // twice.
    if (m.Msg == engine::MSG_JOB_DONE && !job.Installed) {
      if (job.Install()) {
        ++installed;
      } else if (job.Resumed) {
        // A resumed job whose install fails is started again, and its next MSG_JOB_DONE brings it
        // back here. Other failed jobs stay uncounted.
        job.Start();
      }
    }
  });
  engine::NotifyWindowHandle = window;

  // Hashing the server's files is over by now; parsing, checking, transfer and installing all
  // count towards the wall time.
  const auto start = Clock::now();
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(xml);
  list = engine::proceedXML(*doc);
  const std::size_t jobs = list->Jobs.size();
  engine::downloadData(*list);
  const auto deadline = start + std::chrono::minutes(10);
  while (installed < static_cast<int>(jobs) && !app.terminated && Clock::now() < deadline) {
    // The wait is limited to a second so that the loop tests the terminate flag and the deadline
    // even when no message comes. Installs run inside the dispatch, on this thread.
    if (platform::WaitForPostedMessage(std::chrono::milliseconds(1000))) platform::DispatchOnePostedMessage();
  }
  const double wall = Seconds(Clock::now() - start);
  platform::UnregisterWindow(window);
  // Comparing jobs with count catches files that got no job: with 10 files listed and 7 jobs, all
  // installed, the run still prints FAILED.
  const bool ok = installed == static_cast<int>(jobs) && static_cast<int>(jobs) == count;
  Say("update files=" + std::to_string(count) + " jobs=" + std::to_string(jobs) +
      " installed=" + std::to_string(installed) + " wall_s=" + Fixed(wall, 3) + (ok ? "" : " FAILED"));
  // The window is already unregistered, so its handler no longer needs the list. The engine's
  // pointer is cleared next, before app goes out of scope.
  list.reset();
  engine::SetAppControl(nullptr);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "check" && argc >= 4) {
      // Paths are made absolute here, before Check or Update changes the current directory.
      return Check(fs::absolute(argv[2]), ToInt(argv[3]), argc > 4 ? ToInt(argv[4]) : 15);
    }
    if (mode == "update" && argc >= 5) {
      return Update(argv[2], fs::absolute(argv[3]), fs::absolute(argv[4]));
    }
  } catch (const std::exception& e) {
    std::fputs((std::string("engine_bench: ") + e.what() + "\n").c_str(), stderr);
    return 1;
  }
  // Reached for an unknown mode or too few arguments; exit code 2 tells this apart from a failed
  // run, which gives 1.
  std::fputs(
      "usage: engine_bench check GAME_DIR FILES [ROUNDS]\n"
      "       engine_bench update BASE_URL SERVER_ROOT GAME_DIR\n",
      stderr);
  return 2;
}
