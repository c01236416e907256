// Paths from a manifest: which ones the engine may touch.
#include "engine/Paths.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "engine/Log.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace engine {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The scan walks the path segment by segment, so only a segment that is exactly ".." is refused:
// "a/../b" fails at its second segment, while "a..b" is one segment of four characters and passes.
bool IsLocalRelativePath(const std::string& path) {
  if (path.empty()) return false;
  if (IsSeparator(path[0])) return false;
  if (path.size() >= 2 && path[1] == ':') {
    const char d = path[0];
    if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) return false;
  }
  std::size_t start = 0;
  // A trailing separator puts start at path.size(), which gives one last empty segment; the length
  // test keeps the character reads from running past the end.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return false;
    start = end + 1;
  }
  return true;
}

namespace {

// The resolved game folder while a GameFolderScope is open on this thread.
thread_local const std::filesystem::path* cachedGameFolder = nullptr;
thread_local GameFolderScope* openScope = nullptr;

// The folder is resolved through its own links, because the callers compare it component by
// component with paths resolved the same way. Canonical needs an existing folder; failure is
// reported as false, not thrown.
bool ResolveGameFolder(std::filesystem::path& base) {
  std::error_code ec;
  base = std::filesystem::canonical(std::filesystem::path(platform::CurrentDirectory()), ec);
  return !ec;
}

}  // namespace

GameFolderScope::GameFolderScope() : previous_(cachedGameFolder) {
  if (ResolveGameFolder(base_)) {
    resolved_ = true;
    cachedGameFolder = &base_;
    openScope = this;
  }
}

GameFolderScope::~GameFolderScope() {
  if (!resolved_) return;
  cachedGameFolder = static_cast<const std::filesystem::path*>(previous_);
  openScope = nullptr;  // an outer scope looks again for itself
}

std::filesystem::file_type GameFolderScope::KindOf(const std::filesystem::path& path, std::error_code& ec) {
  const auto known = kinds_.find(path.native());
  if (known != kinds_.end()) return known->second;
  const std::filesystem::file_type kind = std::filesystem::symlink_status(path, ec).type();
  if (!ec || kind == std::filesystem::file_type::not_found) kinds_.emplace(path.native(), kind);
  return kind;
}

bool StaysInsideGameFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolvedBase;
  if (cachedGameFolder == nullptr && !ResolveGameFolder(resolvedBase)) return false;
  const fs::path& base = cachedGameFolder != nullptr ? *cachedGameFolder : resolvedBase;
  fs::path p(platform::ToNativePath(path));
  if (p.is_relative()) p = base / p;

  // The everyday case costs one look per component below the game folder: a
  // path that lies below it lexically, through no dot segment and no symbolic
  // link, stays inside. Anything else is resolved in full.
  {
    auto b = base.begin();
    auto r = p.begin();
    for (; b != base.end() && r != p.end() && *r == *b; ++b, ++r) {
    }
    if (b == base.end()) {
      fs::path walked = base;
      bool plain = r != p.end();
      bool exists = true;
      for (; plain && r != p.end(); ++r) {
        if (r->empty()) continue;
        if (*r == "." || *r == "..") {
          plain = false;
          break;
        }
        walked /= *r;
        if (!exists) continue;  // below a missing folder nothing is a link
        const fs::file_type kind = openScope != nullptr ? openScope->KindOf(walked, ec)
                                                        : fs::symlink_status(walked, ec).type();
        if (kind == fs::file_type::not_found) {
          exists = false;  // (reported with an error code as well)
        } else if (ec || kind == fs::file_type::symlink) {
          plain = false;  // a link, or cannot look: resolve in full
        }
        ec.clear();
      }
      if (plain) return walked != base;
    }
  }

  const fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto b = base.begin();
  auto r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (r == resolved.end() || *r != *b) return false;
  }
  // Strictly below: at least one non-empty component follows the folder itself.
  for (; r != resolved.end(); ++r) {
    if (!r->empty()) return true;
  }
  return false;
}

namespace {

std::unique_ptr<platform::GameFolder>& OpenedGameFolder() {
  static std::unique_ptr<platform::GameFolder> folder;
  return folder;
}

}  // namespace

platform::GameFolder& TheGameFolder() {
  std::unique_ptr<platform::GameFolder>& folder = OpenedGameFolder();
  const std::string current = platform::CurrentDirectory();
  // Opening anew destroys the previous object, so a reference obtained earlier must not be kept
  // across a change of directory. If Open throws, the old object stays, and the next call tries
  // again because its path still differs.
  if (!folder || folder->Path() != current) folder = platform::GameFolder::Open(current);
  return *folder;
}

namespace {

struct SharedFolder {
  std::mutex lock;
  std::shared_ptr<platform::GameFolder> folder;
};

SharedFolder& TheSharedFolder() {
  // Never destroyed: transfer threads left running at exit still use it.
  static SharedFolder* shared = new SharedFolder;
  return *shared;
}

}  // namespace

std::shared_ptr<platform::GameFolder> SharedGameFolder() {
  SharedFolder& shared = TheSharedFolder();
  const std::string current = platform::CurrentDirectory();
  std::lock_guard<std::mutex> guard(shared.lock);
  if (!shared.folder || shared.folder->Path() != current) shared.folder = platform::GameFolder::Open(current);
  return shared.folder;
}

void ReopenGameFolder() {
  OpenedGameFolder().reset();
  SharedFolder& shared = TheSharedFolder();
  std::lock_guard<std::mutex> guard(shared.lock);
  shared.folder.reset();  // transfers holding it finish their file with it
}

std::optional<std::string> BelowGameFolder(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::string native = platform::ToNativePath(path);
  if (IsLocalRelativePath(path)) return native;
  const std::string full = platform::ExpandFileName(native);
  // The separator at the end keeps "/game2/x" from counting as below "/game". With the base
  // "/game/", the path "/game/data/a.bin" gives "data/a.bin"; the folder itself is too short and
  // gives nullopt.
  const std::string base = platform::CurrentDirectory() + platform::kPathSeparator;
#ifdef _WIN32
  const bool below = full.size() > base.size() && platform::SameTextAscii(full.substr(0, base.size()), base);
#else
  const bool below = full.size() > base.size() && full.compare(0, base.size(), base) == 0;
#endif
  if (!below) return std::nullopt;
  return full.substr(base.size());
}

namespace {

// Guards refusedLink, which any thread may set through ReportBelowFailure.
std::mutex refusedMutex;
std::string refusedLink;

}  // namespace

void ReportBelowFailure(const std::string& what, const platform::BelowResult& result) {
  if (result.Ok()) return;
  addToLog(what + ": " + result.Message);
  // Other failures are only logged; a link refusal is also kept, and later ones do not replace it
  // until ClearRefusedLinkError.
  if (result.Error != platform::BelowError::Link) return;
  std::lock_guard<std::mutex> lock(refusedMutex);
  if (refusedLink.empty()) refusedLink = result.Message;
}

std::string ReportLinkOnTheWay(const std::string& path) {
  const std::optional<std::string> below = BelowGameFolder(path);
  platform::GameFolder& folder = TheGameFolder();
  if (!below || folder.KindOf(*below) != platform::GameFolder::Kind::Link) return std::string();
  // The first component that is a link is the one to name.
  std::string link = *below;
  // Prefixes are tried from the shortest: for "a/b/c.txt" first "a", then "a/b". If neither is a
  // link, link keeps the whole path.
  for (std::size_t end = below->find(platform::kPathSeparator); end != std::string::npos;
       end = below->find(platform::kPathSeparator, end + 1)) {
    if (folder.KindOf(below->substr(0, end)) == platform::GameFolder::Kind::Link) {
      link = below->substr(0, end);
      break;
    }
  }
  const platform::BelowResult refused{
      platform::BelowError::Link,
      "\"" + folder.FullPath(link) +
          "\" is a link; links below the game folder are not followed. Remove it and try again"};
  ReportBelowFailure("Skipped " + path, refused);
  return refused.Message;
}

std::string RefusedLinkError() {
  std::lock_guard<std::mutex> lock(refusedMutex);
  return refusedLink;
}

void ClearRefusedLinkError() {
  std::lock_guard<std::mutex> lock(refusedMutex);
  refusedLink.clear();
}

const std::string& DownloaderProgramFile() {
  static const std::string name = platform::ExecutableName("VelmoranDownloader.exe");
  return name;
}

}  // namespace engine
