// A manifest of arbitrary bytes through the XML reader and proceedXML, with a
// scratch game folder as the current directory.
//
// The game folder is laid out afresh for every input: a few files the manifest
// may name (one of them with a complete partial download beside it, one of them
// the downloader's own program file), and a link that leads out of the folder to
// a "victim" file next to it. Whatever the manifest says, nothing outside the
// game folder may change, and every job must stay inside it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Paths.h"
#include "engine/Random.h"
#include "engine/Xml.h"
#include "fuzz/FuzzTargets.h"
#include "platform/FileSystem.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Below(const fs::path& base, const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  const std::string b = base.string() + "/";
  return resolved.string().compare(0, b.size(), b) == 0;
}

// Restores the current directory on every way out.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) {
    platform::ChangeCurrentDirectory(folder.string());
  }
  ~InFolder() { platform::ChangeCurrentDirectory(old_.string()); }

 private:
  fs::path old_;
};

}  // namespace

void Manifest(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fs::path(ScratchFolder()) / "manifest";
  const fs::path game = root / "game";
  const fs::path outside = root / "outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  Put(outside / "victim.txt", "victim");
  Put(game / "data.bin", "0123456789");
  Put(game / "sub" / "b.bin", "bbb");
  Put(game / "download" / "data.bin.download", "abcdefghijklmnopqrstuvwxyz");
  Put(game / engine::DownloaderProgramFile(), "old program");
  fs::create_directory_symlink(fs::path("..") / "outside", game / "link");
  fs::create_symlink(fs::path("..") / "outside" / "victim.txt", game / "victim.lnk");

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto document = engine::CreateXmlDocument();
  try {
    document->LoadFromBytes(bytes);
  } catch (const engine::XmlError&) {
    return;  // refused before proceedXML, as in the programs
  }

  engine::DistributionURL = "http://dist.example/";
  engine::IsDownloaderProcess = (size % 2) == 1;
  engine::RandomizeForTesting(size);
  std::unique_ptr<engine::TDownloadList> list;
  {
    InFolder in(game);
    list = engine::proceedXML(*document);
  }

  const fs::path base = fs::canonical(game);
  // Either no error, or the refusal of a manifest (no packages, or a path
  // listed twice in different ways, which names the path after the colon).
  Check(list->ErrorText.empty() || list->ErrorText.rfind("Invalid data from server", 0) == 0, "unexpected ErrorText");
  if (!list->ErrorText.empty()) Check(list->Jobs.empty(), "jobs from a refused manifest");
  if (!list->ErrorText.empty()) Check(list->Jobs.empty(), "jobs from an invalid manifest");
  std::set<std::string> urls;
  for (std::size_t i = 0; i < list->Jobs.size(); ++i) {
    const engine::TJobToDo& job = *list->Jobs[i];
    Check(job.Index == static_cast<std::int32_t>(i), "job indexes with a gap");
    Check(urls.insert(job.URL).second, "two jobs of one URL");
    Check(job.Size >= 0 && job.Size <= (std::int64_t{1} << 44), "a job of an impossible size");
    if (!job.Refused.empty()) {
      // A path that leads outside: the job only reports it and touches nothing.
      Check(job.TempFile.empty() && job.Size == 0, "a refused job that would download");
      continue;
    }
    Check(Below(base, job.FileName), "job target outside the game folder: " + job.FileName);
    Check(Below(base / "download", job.TempFile), "partial download outside the download folder: " + job.TempFile);
    Check(!job.Installed && job.Downloaded == 0 && !job.Resumed && job.ErrorText.empty(), "job not fresh");
  }
  Check(Get(outside / "victim.txt") == "victim", "a file outside the game folder changed");
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(outside, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++entries;
  Check(entries == 1, "a file appeared outside the game folder");
}

}  // namespace fuzz
