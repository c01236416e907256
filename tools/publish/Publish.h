// The publisher: turns a game build folder into a distribution folder that any
// static web server can serve.
//
// Contract. Publish(source, dist) reads every file below `source` (sorted by
// path, byte order), copies each one to dist/distribution/<path> and writes the
// manifest dist/distribution/public.xml plus an identical debug.xml. The
// manifest lists one "file" element per file ("file" = the path with "\"
// separators, "size"), each with one "part" child ("file" = the path with "/"
// separators, percent-encoded so that distribution root + "/distribution/" +
// part "file" is a valid URL; "sha1" and "sha256" = lower-case hex digests of
// the copied bytes; "size"). A file whose owner execute bit is set carries
// exec="1" on its "file" element. Options add a "servers" list of download base URLs.
//
// Signing (Options::signKey): the root element "distribution" carries
// "version" (Options::version, else one more than the highest version ever
// written to dist, else 1) and, with Options::expiresDays, "expires" (UTC,
// "YYYY-MM-DDTHH:MM:SSZ"); the Ed25519 signature of each manifest's statement
// (engine::ManifestSignaturePurpose of its own name, the SHA-256 of its exact
// bytes) is written beside it as 128 hex digits and a line end
// (public.xml.sig, debug.xml.sig). The signatures are written before the
// manifests, each file atomically. An unsigned publish removes stale .sig files.
//
// The version counter: dist/distribution/<kVersionCounterFile> holds the highest
// version ever written there (a decimal number and a line end). Players refuse a
// version below the highest they accepted, so the counter must survive an
// unsigned publish in between (whose manifest carries no version); it is
// written before the manifests, and the highest of it and the versions of the
// manifests in place counts. A version given below it is refused.
//
// Pruning (Options::prune): after the new manifests are in place, every file
// below dist/distribution that neither the new manifest nor the one it replaced
// lists is removed (a player in the middle of an update from the previous
// manifest still finds its files), and so are folders left empty. The manifests,
// their signatures and the version counter stay.
//
// Chunks: every file of at least sha::kSmallestChunkedFile bytes is also cut
// into content-defined chunks (sha/ChunkCutter.h, the default parameters).
// Each chunk is stored once under its SHA-256 at
// dist/distribution/chunks/<first two hex digits>/<sha256> (written through a
// temporary name and renamed; an object already there with the right size is
// left alone, never rewritten), and so is the file's chunk list
// (sha/ChunkList.h); the file's part carries chunks="<sha256 of its list>".
// The manifest's signature covers the list's digest, so it covers every
// chunk. Downloaders that know nothing of chunks fetch the whole copy, which
// stays unless Options::chunksOnly leaves it out (safe only once every player
// runs a downloader that builds files from chunks). Pruning keeps every chunk
// and list that the new or the previous manifest references.
//
// Before anything is written the whole source folder is checked; a path the
// launcher could not install on the player's machine (see CheckName and
// ScanSource) raises RefusedInput naming the file, and nothing is written.
// Read or write failures while copying raise std::runtime_error; the previous
// manifest, if any, then stays in place (it is replaced last, atomically).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::publish {

// Bad input: the message names the offending path. The program exits with 2.
class RefusedInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SourceFile {
  std::string relative;            // "/"-separated path below the source folder, raw bytes
  std::filesystem::path absolute;  // what is read (a link inside the folder is read through)
  std::uint64_t size = 0;
  bool executable = false;  // the owner's execute bit is set (always false on Windows)
};

struct PublishedFile {
  std::string relative;
  std::uint64_t size = 0;
  bool executable = false;         // listed with exec="1": the programs set the execute bit on Linux
  bool changedAtSameSize = false;  // other content, same size as in the manifest DIST_DIR held (SameSizeChanges)
  std::string sha1;                // 40 lower-case hex digits
  std::string sha256;              // 64 lower-case hex digits
  std::string chunks;              // SHA-256 of the file's chunk list; "" for a file not cut
  std::uint64_t chunkCount = 0;
};

// The version counter's name in dist/distribution.
inline constexpr char kVersionCounterFile[] = "manifest-version";

struct Options {
  std::filesystem::path source;
  std::filesystem::path dist;
  std::vector<std::string> servers;  // download base URLs, each ending in "/"
  std::filesystem::path signKey;     // secret key file; empty = unsigned
  std::optional<std::uint64_t> version;
  std::optional<int> expiresDays;  // days from now; only with signKey
  bool prune = false;              // remove files no current or previous manifest lists
  bool chunksOnly = false;         // chunked files are not copied whole (see the top)
};

struct PublishResult {
  std::vector<PublishedFile> files;
  std::optional<std::uint64_t> version;  // the signed manifest's version
  std::vector<std::string> pruned;       // "/"-separated paths below dist/distribution, removed
  bool hasStartProgram = false;          // "go" or "go.exe" at the top of the build
  std::uint64_t chunksStored = 0;        // new chunk objects written (lists included)
  std::uint64_t chunkBytesStored = 0;
  std::uint64_t chunksReferenced = 0;  // chunks of every list, repeats counted
};

// What the root element carries besides the lists.
struct ManifestStamp {
  std::optional<std::uint64_t> version;
  std::string expires;  // "" = none
};

struct Progress {
  std::size_t filesDone = 0;
  std::size_t filesTotal = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
};

// Why one path component cannot be published, or empty when it can. A name must
// be valid UTF-8 without control characters, must not contain a character that
// Windows forbids in file names (< > : " / \ | ? *), must not end in "." or a
// blank, and must not be a reserved device name (CON, NUL, COM1, ...).
std::string CheckName(const std::string& name);

// Lists the files below `source`, sorted by `relative`. Raises RefusedInput for:
// a name failing CheckName; "." or ".." as a name; a symbolic link that dangles,
// leads outside the folder, or leads to a folder; anything that is neither a file
// nor a folder; two paths equal apart from letter case (one file on Windows);
// a top-level "download" folder (the launcher deletes it before starting the game);
// a top-level "chunks" folder (the chunk store's place in the distribution);
// a top-level "public.xml" or "debug.xml" (the manifest's own place).
std::vector<SourceFile> ScanSource(const std::filesystem::path& source);

// "Velmoran/Content/a b.pak" -> "Velmoran\Content\a b.pak"
std::string ManifestPath(const std::string& relative);
// "Velmoran/Content/a b.pak" -> "Velmoran/Content/a%20b.pak": every byte except
// letters, digits, "-", ".", "_", "~" and "/" becomes "%" + two upper-case hex digits.
std::string UrlPath(const std::string& relative);

// The manifest text for `files` (in the given order) and download `servers`.
std::string BuildManifest(const std::vector<PublishedFile>& files, const std::vector<std::string>& servers,
                          const ManifestStamp& stamp = {});

// ---- keys ----
// A secret key file: a first line naming the format, then "secret " and
// "public " each followed by 64 hex digits. Written with mode 0600 (owner only).

// Makes a new key pair in `path` and returns the public key as 64 hex digits.
// Folders of the path that do not exist yet are made, owner only (mode 0700).
// Raises RefusedInput when the file exists (a key is never overwritten) and
// std::runtime_error, with the system's reason, when it cannot be written.
std::string GenerateKeyFile(const std::filesystem::path& path);

struct SecretKey {
  std::string secret;     // 32 bytes
  std::string publicKey;  // 32 bytes
};
// Raises RefusedInput when the file cannot be read or is not a key file.
SecretKey ReadKeyFile(const std::filesystem::path& path);

// The "version" of the manifest at `manifest` (nullopt when there is none, or
// no such file). Raises RefusedInput when it exists but its version is garbled.
std::optional<std::uint64_t> PublishedVersion(const std::filesystem::path& manifest);

// The highest version ever written to `distribution` (the folder holding the
// manifests): the counter file's and the manifests' versions, nullopt when none
// is there. Raises RefusedInput when the counter file holds no number.
std::optional<std::uint64_t> HighestVersion(const std::filesystem::path& distribution);

// "YYYY-MM-DDTHH:MM:SSZ" of now + days.
std::string ExpiryFromNow(int days);

// Checks a download server address: it must start with "http://" or
// "https://". A missing trailing "/" is added, since part names are appended
// directly. Raises RefusedInput otherwise.
std::string NormalizeServer(const std::string& address);

// Paths whose content changed but whose size did not, between the manifest
// already at `previous` (no file: none) and the new list: the case a check by
// size alone used to miss, worth the studio's attention.
std::vector<std::string> SameSizeChanges(const std::filesystem::path& previous,
                                         const std::vector<PublishedFile>& files);

// The whole run. `progress` (may be empty) is called now and then from the
// calling thread while files are copied and hashed, and once at the end.
PublishResult Publish(const Options& options, const std::function<void(const Progress&)>& progress);

}  // namespace tools::publish
