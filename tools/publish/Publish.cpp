/*
 * Turns a source folder into a distribution folder: file copies, a content-addressed chunk store,
 * two manifests with the same text and, given a key, their signatures. Publish drives the work: it
 * checks the options, scans the source and reads the versions already used, then lets threads copy
 * and hash files while the calling thread reports progress. Workers share one list of files and a
 * few atomic counters, and the manifest is built only after they have been joined without a
 * failure. Problems travel as exceptions that end the whole run. Pruning comes last and spares
 * what the former manifests and the new one name.
 */
#include "tools/publish/Publish.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "engine/ManifestTrust.h"
#include "platform/Text.h"
#include "tools/FolderPaths.h"
#include "sha/ChunkCutter.h"
#include "sha/ChunkList.h"
#include "sha/Ed25519.h"
#include "sha/SHA.h"
#include "sha/SHA256.h"

namespace fs = std::filesystem;

namespace tools::publish {
namespace {

// 1 << 20 is 1,048,576 bytes. Each worker thread owns one buffer of this size, so memory grows
// with the number of threads and not with the size of the files.
constexpr std::size_t kCopyBufferSize = 1 << 20;

// For messages: the path with bytes that would garble a terminal shown as \xNN.
std::string Printable(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: as a signed char a byte from 0x80 up would be negative and
  // could not index the hex digits. Bytes are escaped one by one, so C3 A9 prints as \xC3\xA9.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c >= 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The system's reason for the last failed call, for the end of a message.
std::string LastCause() {
  // Callers set errno to 0 before the operation, because a stream can fail without setting it and
  // an older error would then be reported as the cause.
  const int error = errno;
  return error ? std::strerror(error) : "no reason given by the system";
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length;
  std::uint32_t value;
  // C0 and C1 could only begin overlong two-byte forms, hence the start at C2. Nothing above F4
  // can begin a value up to U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test must come before the bytes
  // behind text[i] are read.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, a long spelling of "/", and is refused because three bytes must give
  // at least 0x800. Two-byte forms need no such test, as the lead byte already rules them out.
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000)) return 0;
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  if (value > 0x10FFFF) return 0;
  return length;
}

// Compares only the part before the first dot, in lower case and without trailing blanks: "Con
// .txt" becomes "con" and matches, "console" does not. The com and lpt names need exactly one
// digit from 1 to 9, so "com10" passes.
bool IsReservedDeviceName(const std::string& name) {
  // Windows treats these as devices whatever the extension: "nul.txt" too.
  std::string stem = platform::LowerCaseAscii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* fixed[] = {"con", "prn", "aux", "nul"};
  for (const char* f : fixed)
    if (stem == f) return true;
  if (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
      stem[3] <= '9')
    return true;
  return false;
}

// Writes the whole content under a temporary name in the same folder, then renames it, so that the
// old content keeps its name until the new one is complete. The temporary name is fixed, so two
// threads must not write the same path at once; Publish calls this only after its workers are
// joined.
void WriteFileAtomically(const fs::path& path, const std::string& content) {
  fs::path temp = path;
  temp += ".publish-tmp";
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Buffered bytes may reach the disk only on closing, so the stream is tested after close and a
    // full disk is still noticed.
    out.close();
    if (!out) {
      const std::string cause = LastCause();
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw std::runtime_error("cannot write " + Printable(temp.string()) + ": " + cause);
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    // The text is taken before the clean-up below reuses ec.
    const std::string cause = ec.message();
    fs::remove(temp, ec);
    throw std::runtime_error("cannot rename " + Printable(temp.string()) + " to " + Printable(path.string()) + ": " +
                             cause);
  }
}

// Counts of the chunk store, shared by the copying threads.
struct StoreCounts {
  // stored and storedBytes count objects written by this run, chunk lists included. referenced
  // counts the chunk entries of all lists, so a file whose ten chunks and list are all in the
  // store adds 10 to referenced and nothing to the others.
  std::atomic<std::uint64_t> stored{0};
  std::atomic<std::uint64_t> storedBytes{0};
  std::atomic<std::uint64_t> referenced{0};
};

// Stores one content-addressed object below `distribution` unless it is there
// with its size already: objects are never rewritten (a cache may keep them
// for ever). Threads that store the same object at once each write their own
// temporary name; the renames put the same bytes in place.
void StoreObject(const fs::path& distribution, const std::string& sha256, const std::string& bytes,
                 StoreCounts& counts) {
  const fs::path target = distribution / sha::ChunkStorePath(sha256);
  std::error_code ec;
  const std::uintmax_t present = fs::file_size(target, ec);
  // file_size sets ec when the object is missing, so a missing object and one of another size both
  // go on to be written.
  if (!ec && present == bytes.size()) return;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    throw std::runtime_error("cannot create folder " + Printable(target.parent_path().string()) + ": " + ec.message());
  // One counter for all threads gives every temporary file of this process its own name, even when
  // two threads write the same object.
  static std::atomic<std::uint64_t> serial{0};
  fs::path temp = target;
  temp += ".publish-tmp-" + std::to_string(serial++);
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      const std::string cause = LastCause();
      fs::remove(temp, ec);
      throw std::runtime_error("cannot write the chunk " + Printable(temp.string()) + ": " + cause);
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    fs::remove(temp, ec);
    throw std::runtime_error("cannot move the chunk " + Printable(temp.string()) + " into place: " + cause);
  }
  // Reached only after the rename, so a failed store is not counted. Two threads storing the same
  // object at the same moment both count it.
  ++counts.stored;
  counts.storedBytes += bytes.size();
}

// Copies one file to `target` (through a temporary name beside it; not at all
// for a chunked file with chunksOnly) and returns the size and digests of the
// bytes read. A file of at least sha::kSmallestChunkedFile bytes is cut on the
// way, its chunks and list stored. `buffer` is the caller's fixed buffer.
PublishedFile CopyAndHash(const SourceFile& file, const fs::path& distribution, bool chunksOnly,
                          std::vector<char>& buffer, std::atomic<std::uint64_t>& bytesDone, StoreCounts& counts) {
  const fs::path target = distribution / fs::path(file.relative);
  // The size found by the scan only decides whether the file is cut. The published size is counted
  // while reading, so it belongs to the same bytes as the digests.
  const bool cut = file.size >= sha::kSmallestChunkedFile;
  // chunksOnly leaves out the whole copy of cut files only. A smaller file has no chunks, so its
  // copy is the one form in which it is published.
  const bool copy = !(cut && chunksOnly);
  std::error_code ec;
  if (copy) {
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      throw std::runtime_error("cannot create folder " + Printable(target.parent_path().string()) + ": " +
                               ec.message());
  }
  errno = 0;
  std::ifstream in(file.absolute, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Printable(file.relative) + ": " + LastCause());
  fs::path temp = target;
  temp += ".publish-tmp";
  std::ofstream out;
  if (copy) {
    errno = 0;
    out.open(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + Printable(temp.string()) + ": " + LastCause());
  }

  // Both digests and the chunker are fed from the same buffer in one pass, so they describe the
  // same bytes and the file is read once.
  sha::TSHAContext context;
  sha::SHA1init(context);
  sha::Sha256 sha256;
  std::optional<sha::ChunkHasher> chunker;
  if (cut)
    chunker.emplace(sha::ChunkParameters{}, [&](const sha::ChunkEntry& chunk, const std::string& bytes) {
      // The store is keyed by digest and shared by all files, so a chunk that occurs in two files
      // takes up room once.
      StoreObject(distribution, chunk.sha256, bytes, counts);
    });
  std::uint64_t size = 0;
  bool failed = false;
  errno = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read sets the stream's fail state although it delivered a tail, so the count
    // decides and not the state. A file of 1,500,000 bytes gives 1,048,576 and then 451,424, and
    // only then does the loop end.
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    sha::SHAUpdate(context, buffer.data(), static_cast<std::int32_t>(got));
    sha256.Update(buffer.data(), static_cast<std::size_t>(got));
    if (chunker) chunker->Feed(buffer.data(), static_cast<std::size_t>(got));
    if (copy && !out.write(buffer.data(), got)) {
      failed = true;
      break;
    }
    size += static_cast<std::uint64_t>(got);
    bytesDone += static_cast<std::uint64_t>(got);
  }
  // A plain end of file sets eof and fail but not bad, so bad() singles out a real read error.
  if (in.bad()) failed = true;
  // Closing writes out the last buffered bytes; only after it does the state of out cover the
  // whole copy.
  if (copy) out.close();
  if (failed || (copy && !out)) {
    const std::string cause = LastCause();
    if (copy) fs::remove(temp, ec);
    throw std::runtime_error("copying " + Printable(file.relative) + " failed: " + cause);
  }
  PublishedFile result;
  if (chunker) {
    sha::ChunkList list;
    list.fileSize = size;
    list.chunks = chunker->Finish();
    const std::string text = sha::WriteChunkList(list);
    // The list is stored like a chunk, under the digest of its own text. The manifest carries that
    // digest, which leads from the manifest to the list and from there to the chunks.
    result.chunks = sha::Sha256Hex(text);
    result.chunkCount = list.chunks.size();
    counts.referenced += list.chunks.size();
    StoreObject(distribution, result.chunks, text, counts);
  }
  if (copy) {
    // Until this rename an earlier copy keeps its name, and a half-written one never appears under
    // it.
    fs::rename(temp, target, ec);
    if (ec) {
      const std::string cause = ec.message();
      fs::remove(temp, ec);
      throw std::runtime_error("cannot move the copy of " + Printable(file.relative) + " into place: " + cause);
    }
  }
  std::string digest;
  sha::SHA1Final(context, digest);
  result.relative = file.relative;
  result.size = size;
  sha::BinToStr(digest, result.sha1);
  result.sha256 = sha256.FinalHex();
  result.executable = file.executable;
  return result;
}

}  // namespace

// Checks one path segment, not a path, and returns the reason for a refusal in words, or an empty
// string when the name can be published. The caller builds the message around it.
std::string CheckName(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a \"" + name + "\" segment";
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return "a control character in the name";
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return std::string("the character '") + static_cast<char>(c) + "', which Windows does not allow in file names";
    const std::size_t length = Utf8SequenceLength(name, i);
    if (length == 0) return "a name that is not valid UTF-8";
    // Steps over the whole sequence, so that continuation bytes are not taken for the start of a
    // character.
    i += length;
  }
  if (name.back() == '.' || name.back() == ' ') return "a name ending in a dot or a blank, which Windows does not keep";
  if (IsReservedDeviceName(name)) return "a name Windows reserves for a device";
  return {};
}

// Returns the files below the source with "/"-separated relative paths, sorted. One unsuitable
// entry refuses the whole scan. Folder names are checked like file names, but folders themselves
// are not listed, so an empty one leaves no trace in the result.
std::vector<SourceFile> ScanSource(const fs::path& source) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) throw RefusedInput(Printable(source.string()) + " is not a folder");
  // The root is made canonical because link targets are compared with it part by part, and those
  // are canonical too.
  const fs::path root = fs::canonical(source, ec);
  if (ec) throw RefusedInput("cannot open " + Printable(source.string()) + ": " + ec.message());

  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) throw std::runtime_error("cannot list " + Printable(root.string()) + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string relative = path.lexically_relative(root).generic_string();
    const auto refuse = [&](const std::string& why) { return RefusedInput("\"" + Printable(relative) + "\": " + why); };
    std::string why = CheckName(path.filename().string());
    if (!why.empty()) throw refuse("cannot be published: " + why);
    // Without a "/" the whole name is taken, so a top-level file named "Download" is refused like
    // the folder. "downloads" passes, and so does "data/download".
    const std::string first = platform::LowerCaseAscii(relative.substr(0, relative.find('/')));
    if (first == "download")
      throw refuse("the launcher deletes the top-level \"download\" folder before it starts the game");
    if (first == "chunks") throw refuse("the top-level \"chunks\" folder is where the distribution stores chunks");

    // symlink_status looks at the link itself; a status that follows links would never report one,
    // and the checks below would be passed over.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw std::runtime_error("cannot examine " + Printable(relative) + ": " + ec.message());
    SourceFile file;
    file.relative = relative;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::canonical(path, ec);
      if (ec) throw refuse("a symbolic link whose target does not exist");
      if (!tools::IsBelow(root, target)) throw refuse("a symbolic link leading outside the source folder");
      if (fs::is_directory(target)) throw refuse("a symbolic link to a folder; copy the folder instead");
      if (!fs::is_regular_file(target)) throw refuse("a symbolic link to something that is not a file");
      // The file is published under the link's name with the content of its target.
      file.absolute = target;
    } else if (fs::is_directory(status)) {
      continue;
    } else if (fs::is_regular_file(status)) {
      file.absolute = path;
    } else {
      throw refuse("neither a file nor a folder");
    }
    file.executable = (fs::status(file.absolute, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
    file.size = fs::file_size(file.absolute, ec);
    if (ec) throw std::runtime_error("cannot read the size of " + Printable(relative) + ": " + ec.message());
    // Only top-level names can collide with the manifests: "data/public.xml" is accepted,
    // "Public.XML" at the top is not.
    if (relative.find('/') == std::string::npos) {
      const std::string lower = platform::LowerCaseAscii(relative);
      if (lower == "public.xml" || lower == "debug.xml" || lower == "public.xml.sig" || lower == "debug.xml.sig" ||
          lower == kVersionCounterFile)
        throw refuse("this name is reserved for the manifest next to the game files");
    }
    files.push_back(std::move(file));
  }
  // A failed increment also makes the iterator equal to end, so the loop can stop as if the
  // listing were complete. ec tells the two apart.
  if (ec) throw std::runtime_error("cannot list " + Printable(root.string()) + ": " + ec.message());

  // Folder listings come in no fixed order. Sorting gives the manifest the same file order on
  // every run over the same tree.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
  std::map<std::string, std::string> byFoldedName;
  for (const SourceFile& f : files) {
    // emplace keeps the earlier entry, so place->second is the first spelling. "Data/a.pak" and
    // "data/A.pak" both fold to "data/a.pak" and are refused.
    auto [place, inserted] = byFoldedName.emplace(platform::LowerCaseAscii(f.relative), f.relative);
    if (!inserted)
      throw RefusedInput("\"" + Printable(place->second) + "\" and \"" + Printable(f.relative) +
                         "\" differ only in letter case and would be one file on Windows");
  }
  return files;
}

// "data/a.pak" becomes "data\a.pak". CheckName refuses backslashes in names, so ListedPaths can
// turn the result back without ambiguity.
std::string ManifestPath(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// "my file.pak" becomes "my%20file.pak". The percent sign is itself encoded, as %25, so decoding
// gives back the original name; "/" stays because it separates folders.
std::string UrlPath(const std::string& relative) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : relative) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Each file gets one entry with the path to install and one part with the URL path to fetch. The
// returned text is what gets signed, so it must be written to disk byte for byte.
std::string BuildManifest(const std::vector<PublishedFile>& files, const std::vector<std::string>& servers,
                          const ManifestStamp& stamp) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("distribution");
  // pugixml copies the text on assignment, so the temporary string may end with the statement. An
  // unsigned manifest has no version attribute, which PublishedVersion reads as no version.
  if (stamp.version) root.append_attribute("version") = platform::DecimalText(*stamp.version).c_str();
  if (!stamp.expires.empty()) root.append_attribute("expires") = stamp.expires.c_str();
  if (!servers.empty()) {
    pugi::xml_node list = root.append_child("servers");
    for (const std::string& address : servers)
      list.append_child("server").append_attribute("address") = address.c_str();
  }
  pugi::xml_node packages = root.append_child("packages");
  for (const PublishedFile& f : files) {
    const std::string size = platform::DecimalText(f.size);
    pugi::xml_node file = packages.append_child("file");
    file.append_attribute("file") = ManifestPath(f.relative).c_str();
    file.append_attribute("size") = size.c_str();
    if (f.executable) file.append_attribute("exec") = "1";
    pugi::xml_node part = file.append_child("part");
    part.append_attribute("file") = UrlPath(f.relative).c_str();
    part.append_attribute("sha1") = f.sha1.c_str();
    if (!f.sha256.empty()) part.append_attribute("sha256") = f.sha256.c_str();
    part.append_attribute("size") = size.c_str();
    if (!f.chunks.empty()) part.append_attribute("chunks") = f.chunks.c_str();
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Accepts the two lower-case schemes, each followed by at least one more character, and returns
// the address with a slash at its end, so that a relative URL path can be appended directly.
std::string NormalizeServer(const std::string& address) {
  const bool http = address.rfind("http://", 0) == 0 && address.size() > 7;
  const bool https = address.rfind("https://", 0) == 0 && address.size() > 8;
  if (!http && !https)
    throw RefusedInput("server address \"" + Printable(address) + "\" must start with http:// or https://");
  for (unsigned char c : address)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\')
      throw RefusedInput("server address \"" + Printable(address) + "\" holds a character a URL cannot carry");
  return address.back() == '/' ? address : address + "/";
}

namespace {

// GenerateKeyFile writes this line and ReadKeyFile compares it exactly; changing it would make
// existing key files unreadable.
const char kKeyFileHeader[] = "velmoran-publish ed25519 secret key";

}  // namespace

// Creates the key pair and its file and returns the public key in hex. The secret goes into the
// file only.
std::string GenerateKeyFile(const fs::path& path) {
  const sha::Ed25519KeyPair pair = sha::Ed25519Generate();
  {
    std::error_code ec;
    // This early test refuses before any folder is created. symlink_status does not follow links,
    // so a link without a target counts as existing too.
    if (fs::exists(fs::symlink_status(path, ec)))
      throw RefusedInput(Printable(path.string()) + " exists; a key file is never overwritten");
  }
  // The folders that are missing, owner only: a key folder others can list
  // tells them where the studio's secret is.
  const fs::path folder = fs::absolute(path).parent_path();
  std::vector<fs::path> missing;
  // Climbs from the key's folder to the first one that exists and collects the missing ones,
  // deepest first. The file system's root is its own parent, so the break below keeps the loop
  // from running for ever.
  for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Backwards, because a parent must exist before its child can be created.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    if (!fs::create_directory(*it, ec) && ec)
      throw std::runtime_error("cannot create the folder " + Printable(it->string()) + ": " + ec.message());
    // Set explicitly, because the mode of a new folder otherwise depends on the process's umask.
    // Folders found by the climb above keep their permissions.
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
      throw std::runtime_error("cannot make the folder " + Printable(it->string()) + " owner only: " + ec.message());
  }
  // "x": the file is created here or not at all, so an existing key survives.
  errno = 0;
  std::FILE* file = std::fopen(path.string().c_str(), "wx");
  if (!file) {
    // Taken before the next file system call can change errno.
    const std::string cause = LastCause();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)))
      throw RefusedInput(Printable(path.string()) + " exists; a key file is never overwritten");
    throw std::runtime_error("cannot create " + Printable(path.string()) + ": " + cause);
  }
  // Owner only, before a byte of the key is in it.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  const std::string text = std::string(kKeyFileHeader) + "\nsecret " + sha::ToHex(pair.Secret) + "\npublic " +
                           sha::ToHex(pair.Public) + "\n";
  const std::string permissionCause = ec ? ec.message() : "";
  errno = 0;
  // When the permissions could not be set, !ec stops the expression before fwrite and no byte of
  // the key is written.
  const bool written = !ec && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The file is closed in every case. The short text may still be in the stdio buffer, so a write
  // error can show up only here.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    const std::string cause = !permissionCause.empty() ? "cannot make it owner only: " + permissionCause : LastCause();
    // An incomplete key file left behind would make the next attempt at this path end in a
    // refusal.
    fs::remove(path, ec);
    throw std::runtime_error("cannot write the key to " + Printable(path.string()) + ": " + cause);
  }
  return sha::ToHex(pair.Public);
}

// Expects the three lines in the order in which GenerateKeyFile writes them. getline leaves a
// carriage return in place, so a file converted to CRLF line ends fails the header comparison. The
// error message names the path and not the content.
SecretKey ReadKeyFile(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RefusedInput("cannot read the key file " + Printable(path.string()) + ": " + LastCause());
  std::string header, secretLine, publicLine;
  std::getline(in, header);
  std::getline(in, secretLine);
  std::getline(in, publicLine);
  const auto field = [](const std::string& line, const std::string& name) -> std::optional<std::string> {
    if (line.rfind(name + " ", 0) != 0) return std::nullopt;
    std::optional<std::string> bytes = sha::FromHex(line.substr(name.size() + 1));
    if (!bytes || bytes->size() != sha::kEd25519KeySize) return std::nullopt;
    return bytes;
  };
  const std::optional<std::string> secret = field(secretLine, "secret");
  const std::optional<std::string> publicKey = field(publicLine, "public");
  if (header != kKeyFileHeader || !secret || !publicKey)
    throw RefusedInput(Printable(path.string()) + " is not a key file of velmoran-publish --keygen");
  return {*secret, *publicKey};
}

// A missing manifest or one without a version gives no value. One that cannot be parsed, or whose
// version is no number, is refused, since taking it for "no version" could start the numbering
// again.
std::optional<std::uint64_t> PublishedVersion(const fs::path& manifest) {
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return std::nullopt;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(manifest.c_str());
  if (!parsed)
    throw RefusedInput("the manifest " + Printable(manifest.string()) + " cannot be read: " + parsed.description());
  const pugi::xml_attribute version = doc.document_element().attribute("version");
  if (!version) return std::nullopt;
  const std::string text = version.value();
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit: "12a" yields 12 with ptr at the "a",
  // so the whole text must have been used. A number too large for 64 bits sets ec.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
    throw RefusedInput("the manifest " + Printable(manifest.string()) + " has the version \"" + Printable(text) +
                       "\", which is not a number; give --version");
  return value;
}

// Takes the largest number among the counter file and both manifests, each of which may be absent.
// Counter 7, an unsigned public.xml and version 5 in debug.xml give 7.
std::optional<std::uint64_t> HighestVersion(const fs::path& distribution) {
  std::optional<std::uint64_t> highest;
  const auto consider = [&](std::optional<std::uint64_t> v) {
    if (v && (!highest || *v > *highest)) highest = v;
  };
  const fs::path counter = distribution / kVersionCounterFile;
  std::error_code ec;
  if (fs::exists(counter, ec)) {
    errno = 0;
    std::ifstream in(counter, std::ios::binary);
    if (!in) throw RefusedInput("cannot read the version counter " + Printable(counter.string()) + ": " + LastCause());
    std::string text;
    // Only the first line counts. The blanks and carriage returns trimmed below can come from an
    // edit by hand.
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
      throw RefusedInput("the version counter " + Printable(counter.string()) + " holds \"" + Printable(text) +
                         "\", which is not a number; write the highest version published there into it");
    consider(value);
  }
  consider(PublishedVersion(distribution / "public.xml"));
  consider(PublishedVersion(distribution / "debug.xml"));
  return highest;
}

std::string ExpiryFromNow(int days) {
  using namespace std::chrono;
  // The time is UTC, cut to whole seconds, and a day is 24 hours. Below, the whole days give the
  // calendar date and the rest the time of day: 90,061 seconds are one day and 01:01:01.
  const auto when = floor<seconds>(system_clock::now()) + hours(24) * days;
  const auto day = floor<std::chrono::days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{when - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Lists the files whose size is the same as in the previous manifest while their SHA-1 differs.
// New files and files of another size are not listed, and without a previous manifest the result
// is empty.
std::vector<std::string> SameSizeChanges(const fs::path& previous, const std::vector<PublishedFile>& files) {
  std::vector<std::string> changed;
  std::error_code ec;
  if (!fs::exists(previous, ec)) return changed;
  pugi::xml_document doc;
  if (!doc.load_file(previous.c_str())) return changed;                         // unreadable: nothing to compare with
  std::unordered_map<std::string, std::pair<std::string, std::string>> before;  // path -> size, sha1
  for (pugi::xml_node file : doc.document_element().child("packages").children("file")) {
    before[file.attribute("file").value()] = {file.attribute("size").value(),
                                              platform::LowerCaseAscii(file.child("part").attribute("sha1").value())};
  }
  for (const PublishedFile& f : files) {
    // The keys come from the manifest and hold backslashes, so the path is converted before the
    // lookup.
    const auto it = before.find(ManifestPath(f.relative));
    if (it != before.end() && it->second.first == platform::DecimalText(f.size) && it->second.second != f.sha1)
      changed.push_back(f.relative);
  }
  return changed;
}

namespace {

// The store paths of a chunk list and of every chunk it lists. A list that is
// missing or damaged leaves its chunks unknown: pruning is refused rather than
// guessed.
void ListedChunks(const fs::path& distribution, const std::string& listSha256, std::set<std::string>& paths) {
  const std::string where = sha::ChunkStorePath(listSha256);
  const auto refuse = [&](const std::string& why) {
    return RefusedInput("--prune needs every chunk list a manifest names, and " + Printable(where) + " " + why +
                        ": chunks a player is fetching might be removed");
  };
  // Tested before the file is opened, so that text which is no digest never selects a file to
  // read.
  if (!sha::IsSha256Hex(listSha256)) throw refuse("is not a digest");
  std::ifstream in(distribution / where, std::ios::binary);
  if (!in) throw refuse("cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  const std::optional<sha::ChunkList> list = sha::ReadChunkList(text, listSha256, why);
  if (!list) throw refuse("is damaged (" + why + ")");
  paths.insert(where);
  for (const sha::ChunkEntry& chunk : list->chunks) paths.insert(sha::ChunkStorePath(chunk.sha256));
}

// The paths below the distribution folder a manifest's parts name ("/"-separated,
// percent-decoded), and the paths of its files, for pruning.
void ListedPaths(const fs::path& manifest, std::set<std::string>& paths) {
  // A manifest that does not exist adds nothing, as on a first publish. One that exists but cannot
  // be parsed stops the run.
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(manifest.c_str());
  if (!parsed)
    throw RefusedInput("--prune needs the manifest in place, and " + Printable(manifest.string()) +
                       " cannot be read (" + parsed.description() + "): files a player is fetching might be removed");
  for (pugi::xml_node file : doc.document_element().child("packages").children("file")) {
    std::string local = file.attribute("file").value();
    std::replace(local.begin(), local.end(), '\\', '/');
    paths.insert(local);
    for (pugi::xml_node part : file.children("part")) {
      const std::string encoded = part.attribute("file").value();
      std::string decoded;
      for (std::size_t i = 0; i < encoded.size(); ++i) {
        int value = 0;
        // Both digits must be consumed: "%20" gives 0x20, a blank, while "%2G" stops after the "2"
        // and its percent sign is kept as it stands.
        if (encoded[i] == '%' && i + 2 < encoded.size() &&
            std::from_chars(encoded.data() + i + 1, encoded.data() + i + 3, value, 16).ptr == encoded.data() + i + 3) {
          decoded += static_cast<char>(value);
          i += 2;
        } else {
          decoded += encoded[i];
        }
      }
      paths.insert(decoded);
      const std::string chunks = part.attribute("chunks").value();
      if (!chunks.empty()) ListedChunks(manifest.parent_path(), chunks, paths);
    }
  }
}

// Removes what `keep` does not hold below `distribution`, then the folders left
// empty; returns what was removed, sorted.
std::vector<std::string> PruneStale(const fs::path& distribution, const std::set<std::string>& keep) {
  std::vector<std::string> removed;
  std::vector<fs::path> folders;
  // Stale files are collected first and removed after the listing has ended, so the iterator does
  // not walk a tree that changes under it.
  std::vector<std::pair<std::string, fs::path>> stale;
  std::error_code ec;
  fs::recursive_directory_iterator it(distribution, ec), end;
  if (ec) throw std::runtime_error("cannot list " + Printable(distribution.string()) + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string relative = path.lexically_relative(distribution).generic_string();
    // A link to a folder is handled like a file: if it is stale, the link goes and its target
    // stays.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      folders.push_back(path);
      continue;
    }
    if (!keep.count(relative)) stale.emplace_back(relative, path);
  }
  if (ec) throw std::runtime_error("cannot list " + Printable(distribution.string()) + ": " + ec.message());
  for (const auto& [relative, path] : stale) {
    // remove returns false without an error when the file has vanished meanwhile; that is no
    // failure, and the name is still reported.
    if (!fs::remove(path, ec) && ec)
      throw std::runtime_error("cannot remove the stale file " + Printable(path.string()) + ": " + ec.message());
    removed.push_back(relative);
  }
  // Deepest first, so that a folder holding only empty folders goes too.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  // A folder's path is longer than its parent's, so sorting by length puts it first. A folder that
  // is not empty or cannot be removed stays, without an error.
  for (const fs::path& folder : folders) {
    if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace

// Options, key, source tree and version are checked before create_directories, so input refused
// there leaves the distribution as it was. The progress function runs on the calling thread.
PublishResult Publish(const Options& options, const std::function<void(const Progress&)>& progress) {
  std::vector<std::string> servers;
  for (const std::string& s : options.servers) servers.push_back(NormalizeServer(s));
  if (options.expiresDays && options.signKey.empty())
    throw RefusedInput("--expires needs --sign: only a signed manifest's expiry is checked");
  if (options.expiresDays && *options.expiresDays < 1)
    throw RefusedInput("--expires takes a number of days, 1 or more");
  std::optional<SecretKey> key;
  if (!options.signKey.empty()) key = ReadKeyFile(options.signKey);

  std::error_code ec;
  // The folder may not exist yet, which weakly_canonical allows; the part that exists is resolved,
  // so that it can be compared with the canonical source path.
  const fs::path distribution = fs::weakly_canonical(fs::absolute(options.dist) / "distribution", ec);
  if (ec) throw RefusedInput("cannot use " + Printable(options.dist.string()) + ": " + ec.message());
  if (fs::is_directory(options.source, ec)) {
    const fs::path source = fs::canonical(options.source, ec);
    // Both directions matter: a distribution inside the source would be published itself, and a
    // source inside the distribution could be overwritten or pruned.
    if (!ec && (tools::IsBelow(source, distribution) || tools::IsBelow(distribution, source)))
      throw RefusedInput("the distribution folder " + Printable(distribution.string()) +
                         " and the source folder must not lie inside each other");
  }
  const std::vector<SourceFile> files = ScanSource(options.source);

  ManifestStamp stamp;
  // The highest version ever written here, signed or not: an unsigned publish
  // in between leaves a manifest without a version, and the next signed one must
  // still continue above what players accepted.
  const std::optional<std::uint64_t> highest = HighestVersion(distribution);
  if (key) {
    stamp.version = options.version;
    // With 7 as the highest version the next is 8, and the first one ever is 1.
    if (!stamp.version) stamp.version = highest ? *highest + 1 : 1;
    // An explicitly given version equal to the highest is accepted: after 7, another 7 passes and
    // 6 is refused.
    if (highest && *stamp.version < *highest)
      throw RefusedInput("version " + platform::DecimalText(*stamp.version) + " is below version " +
                         platform::DecimalText(*highest) +
                         " already published here; players who have that one would refuse it");
    if (options.expiresDays) stamp.expires = ExpiryFromNow(*options.expiresDays);
  }
  // Read before the new manifests replace the old ones, so that files of the previous publish
  // outlive this run for players still fetching them. A later publish with pruning can remove
  // them.
  std::set<std::string> keep;
  if (options.prune) {
    ListedPaths(distribution / "public.xml", keep);
    ListedPaths(distribution / "debug.xml", keep);
  }

  fs::create_directories(distribution, ec);
  if (ec) throw std::runtime_error("cannot create " + Printable(distribution.string()) + ": " + ec.message());

  // Largest files first, so that one big file does not start last.
  std::vector<std::size_t> order(files.size());
  // Only indexes are sorted, so files and results keep their order by name. Sizes 5, 900 and 40
  // give the order 1, 2, 0.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

  Progress state;
  state.filesTotal = files.size();
  for (const SourceFile& f : files) state.bytesTotal += f.size;

  std::vector<PublishedFile> results(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> filesDone{0};
  std::atomic<std::uint64_t> bytesDone{0};
  std::atomic<bool> stop{false};
  StoreCounts counts;
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr failure;

  // hardware_concurrency may return 0, which clamp raises to 1. There are never more threads than
  // files, except that an empty list still gets one thread, which ends at once.
  const unsigned threadCount = static_cast<unsigned>(
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(1, files.size())));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threadCount; ++t) {
    workers.emplace_back([&] {
      std::vector<char> buffer(kCopyBufferSize);
      while (!stop) {
        // The atomic increment gives each index to one worker only.
        const std::size_t k = next++;
        if (k >= order.size()) break;
        const SourceFile& file = files[order[k]];
        try {
          // Each worker writes only the slots of its own files and the vector does not grow, so no
          // lock is needed; the join below makes the results visible here.
          results[order[k]] = CopyAndHash(file, distribution, options.chunksOnly, buffer, bytesDone, counts);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          // The first failure is kept for the caller. stop keeps the workers from taking further
          // files, while those already being copied run to their end.
          if (!failure) failure = std::current_exception();
          stop = true;
        }
        ++filesDone;
        // The waiting thread tests filesDone while it holds this mutex. Without the lock the
        // notification could fall between that test and the wait, and be lost until the timeout.
        std::lock_guard<std::mutex> lock(mutex);
        finished.notify_all();
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (filesDone < files.size() && !stop) {
      // Wakes when a file ends, and after 100 ms at the latest, so that progress also moves during
      // a large file.
      finished.wait_for(lock, std::chrono::milliseconds(100));
      if (progress) {
        state.filesDone = filesDone;
        state.bytesDone = bytesDone;
        // The function is called without the mutex, so a slow display does not hold up workers
        // that have finished a file.
        lock.unlock();
        progress(state);
        lock.lock();
      }
    }
  }
  // The workers use local variables by reference, so all must have ended before an exception
  // leaves this function.
  for (std::thread& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
  // One last report after the join shows the final counts, even when there were no files or the
  // loop ended before reporting them.
  state.filesDone = filesDone;
  state.bytesDone = bytesDone;
  if (progress) progress(state);

  // Must run before public.xml is replaced below, or the new manifest would be compared with
  // itself.
  const std::vector<std::string> sameSize = SameSizeChanges(distribution / "public.xml", results);
  for (PublishedFile& f : results)
    f.changedAtSameSize = std::find(sameSize.begin(), sameSize.end(), f.relative) != sameSize.end();

  // The counter is written before the manifests: if the run stops in between, the number counts as
  // used and the next publish goes above it. An unsigned publish writes the former highest version
  // again.
  const std::optional<std::uint64_t> counter = stamp.version ? stamp.version : highest;
  if (counter) WriteFileAtomically(distribution / kVersionCounterFile, platform::DecimalText(*counter) + "\n");
  const std::string manifest = BuildManifest(results, servers, stamp);
  for (const char* name : {"debug.xml", "public.xml"}) {
    const fs::path path = distribution / name;
    fs::path signature = path;
    signature += ".sig";
    if (key) {
      // The purpose is derived from the manifest's name, so the two files need a signature each
      // although their text is the same.
      WriteFileAtomically(signature, sha::ToHex(sha::SignDocument({key->secret, key->publicKey},
                                                                  engine::ManifestSignaturePurpose(name), manifest)) +
                                         "\n");
    } else {
      fs::remove(signature, ec);  // it would not match the new manifest
    }
    WriteFileAtomically(path, manifest);
  }

  PublishResult result;
  result.version = stamp.version;
  for (const PublishedFile& f : results) {
    // Windows finds "GO.EXE" too; Linux looks for "go" exactly.
    if (f.relative == "go" || platform::LowerCaseAscii(f.relative) == "go.exe") result.hasStartProgram = true;
  }
  result.chunksStored = counts.stored;
  result.chunkBytesStored = counts.storedBytes;
  result.chunksReferenced = counts.referenced;
  // Runs only after the new manifests are in place. keep already holds what the former ones named
  // and now gains the new files, their chunk lists and chunks.
  if (options.prune) {
    for (const PublishedFile& f : results) {
      // Added for chunksOnly files too, so a whole copy left by an earlier publish stays.
      keep.insert(f.relative);
      if (!f.chunks.empty()) ListedChunks(distribution, f.chunks, keep);
    }
    for (const char* name : {"public.xml", "debug.xml", "public.xml.sig", "debug.xml.sig", kVersionCounterFile})
      keep.insert(name);
    result.pruned = PruneStale(distribution, keep);
  }
  // Moved only here, because the loops above still read results.
  result.files = std::move(results);
  return result;
}

}  // namespace tools::publish
