// state_bench: what the installed-state record costs and what /verify reads,
// each beside a peer measured in the same run (printed by bench/state/run.sh).
//
//   state_bench check GAME_DIR FILES [ROUNDS]
//     Writes FILES small files and a manifest listing them with sizes and SHA-1.
//     The first check hashes every file and writes the record; then ROUNDS
//     everyday checks (every file vouched for by the record), each as the
//     programs make it (the typed manifest read from the parsed tree, then the
//     check), are timed beside the bare floor: one size query per listed file.
//     Alternating with them, and with the floor, the same check through
//     proceedXML, whose typed manifest grows its pool as it reads.
//
//   state_bench verify GAME_DIR [ROUNDS]
//     Times the check with every file read (VelmoranDownloader /verify) over the
//     files already in GAME_DIR, listed with their digests; prints bytes and the
//     median rate. bench/state/run.sh times sha1sum on the same files.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/InstalledState.h"
#include "engine/ParsedManifest.h"
#include "engine/SessionState.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdatePlan.h"
#include "engine/Xml.h"
#include "sha/SHA.h"
#include "bench/lib/Timing.h"
#include "platform/FileSystem.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::Fixed;
using bench::Median;
using bench::Say;
using bench::Seconds;

namespace {

std::string FileSha1(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return sha::SHA1Hex(s.str());
}

void ExpectNoJob(const engine::TDownloadList& list) {
  if (!list.ErrorText.empty() || !list.Jobs.empty())
    throw std::runtime_error("expected no job, got " + std::to_string(list.Jobs.size()) + " " + list.ErrorText);
}

std::unique_ptr<engine::TDownloadList> RunCheck(const engine::XmlDocument& doc) {
  auto list = engine::proceedXML(doc);
  ExpectNoJob(*list);
  return list;
}

// One check as the programs make it (engine/CheckThread.cpp): the typed
// manifest read from the parsed tree, its pool sized by the manifest's bytes,
// then the check.
void RunProgramsCheck(const engine::XmlDocument& doc, std::size_t manifestBytes) {
  const engine::ParsedManifest manifest = engine::ParsedManifest::Read(doc, manifestBytes);
  const engine::CheckResult result = engine::CheckManifest(manifest, nullptr, engine::ProcessSession());
  ExpectNoJob(*result.Jobs);
}

int Check(const fs::path& game, int files, int rounds) {
  std::string xml = "<?xml version=\"1.0\"?>\n<manifest><servers/><packages>\n";
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    const std::string rel = "Velmoran/Content/Paks/d" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".pak";
    const std::string content(static_cast<std::size_t>(1 + i % 200), 'v');
    fs::create_directories((game / rel).parent_path());
    std::ofstream(game / rel, std::ios::binary) << content;
    paths.push_back(rel);
    xml += "<file file=\"" + rel + "\" size=\"" + std::to_string(content.size()) + "\"><part file=\"" + rel +
           "\" sha1=\"" + sha::SHA1Hex(content) + "\"/></file>\n";
  }
  xml += "</packages></manifest>\n";
  platform::ChangeCurrentDirectory(game.string());
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(xml);

  const auto first_start = Clock::now();
  RunCheck(*doc);
  const double first = Seconds(Clock::now() - first_start);
  const auto recordBytes = fs::file_size(game / ".velmoran-installed");

  // The two ways and the floor alternate, so that neither has the caches (or
  // a quiet moment of the machine) to itself.
  std::vector<double> times;
  std::vector<double> proceed_times;
  std::vector<double> floor_times;
  for (int r = 0; r < rounds; ++r) {
    const std::vector<double> floor_round = bench::SizeQueryTimes(paths, 1);
    if (floor_round.empty()) return 1;
    floor_times.push_back(floor_round.front());
    auto start = Clock::now();
    RunProgramsCheck(*doc, xml.size());
    times.push_back(Seconds(Clock::now() - start));
    if (engine::LastCheck().FilesHashed != 0) throw std::runtime_error("the record did not vouch for every file");
    start = Clock::now();
    RunCheck(*doc);
    proceed_times.push_back(Seconds(Clock::now() - start));
    if (engine::LastCheck().FilesHashed != 0) throw std::runtime_error("the record did not vouch for every file");
  }
  // The record's own part: reading and checking it.
  std::vector<double> load_times;
  for (int r = 0; r < rounds; ++r) {
    engine::InstalledState record;
    const auto start = Clock::now();
    record.Load((game / engine::kInstalledRecordFile).string());
    load_times.push_back(Seconds(Clock::now() - start));
    if (record.Damaged() || record.Entries().size() != static_cast<std::size_t>(files))
      throw std::runtime_error("the record did not read back");
  }
  // The typed manifest's part: read from the tree anew by every check.
  std::vector<double> read_times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const engine::ParsedManifest manifest = engine::ParsedManifest::Read(*doc, xml.size());
    read_times.push_back(Seconds(Clock::now() - start));
    if (manifest.Files().size() != static_cast<std::size_t>(files)) throw std::runtime_error("the manifest read short");
  }
  const double median = Median(times);
  const double floor = Median(floor_times);
  Say("check files=" + std::to_string(files) + " record_bytes=" + std::to_string(recordBytes) +
      " first_check_ms=" + Fixed(first * 1000, 1) + " (hashes every file and writes the record)");
  Say("check with the record: median_ms=" + Fixed(median * 1000, 1) + " of " + std::to_string(rounds) +
      " (reading the record: " + Fixed(Median(load_times) * 1000, 1) +
      ", the typed manifest from the tree: " + Fixed(Median(read_times) * 1000, 1) + ")" +
      "; size-query floor median_ms=" + Fixed(floor * 1000, 1) + "; ratio check/floor=" + Fixed(median / floor, 2));
  Say("check through proceedXML (the typed manifest read without the manifest's size): median_ms=" +
      Fixed(Median(proceed_times) * 1000, 1) + "; ratio check/floor=" + Fixed(Median(proceed_times) / floor, 2));
  return 0;
}

int Verify(const fs::path& game, int rounds) {
  std::string xml = "<manifest><packages>";
  std::uintmax_t bytes = 0;
  int count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    const std::string rel = fs::relative(entry.path(), game).generic_string();
    xml += "<file file=\"" + rel + "\" size=\"" + std::to_string(entry.file_size()) + "\"><part file=\"" + rel +
           "\" sha1=\"" + FileSha1(entry.path()) + "\"/></file>";
    bytes += entry.file_size();
    ++count;
  }
  xml += "</packages></manifest>";
  platform::ChangeCurrentDirectory(game.string());
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(xml);
  engine::SetVerifyAll(true);
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    RunCheck(*doc);
    times.push_back(Seconds(Clock::now() - start));
    if (engine::LastCheck().FilesHashed != count) throw std::runtime_error("not every file was read");
  }
  const double median = Median(times);
  Say("verify files=" + std::to_string(count) + " bytes=" + std::to_string(bytes) + " median_s=" + Fixed(median, 3) +
      " mib_per_s=" + Fixed(static_cast<double>(bytes) / (1024.0 * 1024.0) / median, 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "check" && argc >= 4) return Check(argv[2], std::stoi(argv[3]), argc > 4 ? std::stoi(argv[4]) : 15);
    if (mode == "verify" && argc >= 3) return Verify(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "state_bench: %s\n", e.what());
    return 1;
  }
  std::fputs("usage: state_bench check GAME_DIR FILES [ROUNDS] | verify GAME_DIR [ROUNDS]\n", stderr);
  return 2;
}
