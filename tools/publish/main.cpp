// velmoran-publish: makes a distribution folder from a game build folder.
// Exit codes: 0 published, 1 a read or write failed, 2 bad arguments or a
// source folder that cannot be published (nothing written).
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/publish/Publish.h"

#ifdef _WIN32
#include <io.h>
// The two macros give main one spelling for the terminal test on stderr; the Windows runtime
// spells both functions with a leading underscore.
#define VELMORAN_ISATTY _isatty
#define VELMORAN_FILENO _fileno
#else
#include <unistd.h>
#define VELMORAN_ISATTY isatty
#define VELMORAN_FILENO fileno
#endif

namespace {

// Goes to stdout with exit code 0 for --help, but to stderr with exit code 2 when the arguments
// are wrong, so a bad call leaves stdout empty.
const char* kUsage =
    "usage: velmoran-publish [--server URL]... [--sign KEY_FILE [--version N] [--expires DAYS]]\n"
    "                        [--prune] [--chunks-only] SOURCE_DIR DIST_DIR\n"
    "       velmoran-publish --keygen KEY_FILE\n"
    "\n"
    "Copies every file below SOURCE_DIR (a game build folder) to DIST_DIR/distribution/\n"
    "and writes the manifest DIST_DIR/distribution/public.xml and an identical debug.xml.\n"
    "Serve DIST_DIR as the distribution root: the launcher fetches\n"
    "ROOT/distribution/public.xml and then ROOT/distribution/<file>.\n"
    "\n"
    "  --server URL   add a download server to the manifest; the launcher picks one of\n"
    "                 them at random and fetches URL + <file> (so URL usually ends in\n"
    "                 /distribution/). Without --server files come from the root itself.\n"
    "  --sign KEY_FILE  sign the manifests with this secret key: writes public.xml.sig and\n"
    "                 debug.xml.sig; the manifest gets a version (one more than the highest\n"
    "                 ever written to DIST_DIR, kept in distribution/manifest-version, or N\n"
    "                 with --version N, never below that)\n"
    "  --expires DAYS the signed manifest expires DAYS days from now; players refuse it then\n"
    "  --prune        after publishing, remove the files below DIST_DIR/distribution that\n"
    "                 neither the new manifest nor the one it replaced lists\n"
    "  --chunks-only  files of 1 MiB or more are published as chunks only, without\n"
    "                 their whole copy: only when every player's downloader builds\n"
    "                 files from chunks (older ones fetch the whole copy)\n"
    "  --keygen KEY_FILE  make a new secret key (mode 0600, missing folders 0700; an\n"
    "                 existing file is never overwritten) and print its public key, one\n"
    "                 line, for the programs' VELMORAN_MANIFEST_KEYS\n"
    "  --quiet        no progress line\n"
    "  --help         this text\n"
    "\n"
    "The game's start program must be called go (go.exe on Windows) at the top of\n"
    "SOURCE_DIR: the launcher's Play starts it.\n";

// Formats with one decimal in units of 1024 * 1024 bytes: 1572864 gives "1.5 MiB".
std::string MiB(std::uint64_t bytes) {
  // Room enough for any 64-bit count: the largest comes out as "17592186044416.0 MiB", 20
  // characters and the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

// Reads all arguments first, then either makes a key file or publishes; the two modes exclude each
// other. Results go to stdout, while progress, warnings and errors go to stderr, so that stdout
// can be redirected on its own.
int main(int argc, char** argv) {
  tools::publish::Options options;
  bool quiet = false;
  std::string keygen;
  std::vector<std::string> positional;
  // True only when the whole text is one unsigned decimal number. "12x" fails because parsing
  // stops before the end, "-1" and "+1" because from_chars takes no sign here, and a number beyond
  // 64 bits because ec is then set.
  const auto number = [](const std::string& text, std::uint64_t& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
  };
  // An option with a value takes the next argument as it stands, even one that starts with a dash,
  // and ++i keeps the loop from reading it again. When the value is missing, the i + 1 < argc test
  // fails and the option ends up in the unknown option branch.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--server" && i + 1 < argc) {
      options.servers.push_back(argv[++i]);
    } else if (arg.rfind("--server=", 0) == 0) {
      // 9 is the length of "--server=". No other option has a form with an equals sign.
      options.servers.push_back(arg.substr(9));
    } else if (arg == "--keygen" && i + 1 < argc) {
      keygen = argv[++i];
    } else if (arg == "--sign" && i + 1 < argc) {
      options.signKey = argv[++i];
    } else if ((arg == "--version" || arg == "--expires") && i + 1 < argc) {
      std::uint64_t value = 0;
      // The programs read at most 18 digits of a version; expiries beyond a
      // century are a typing error.
      if (!number(argv[++i], value) || (arg == "--expires" && (value < 1 || value > 36500)) ||
          (arg == "--version" && value > 999999999999999999ULL)) {
        std::cerr << "velmoran-publish: " << arg
                  << " takes a whole number (--version at most 18 digits, --expires 1 to 36500 days)\n";
        return 2;
      }
      // The range check above has passed, so a number of days is at most 36500 and the cast to int
      // loses nothing.
      if (arg == "--version")
        options.version = value;
      else
        options.expiresDays = static_cast<int>(value);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--prune") {
      options.prune = true;
    } else if (arg == "--chunks-only") {
      options.chunksOnly = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "velmoran-publish: unknown option " << arg << "\n" << kUsage;
      return 2;
    } else {
      // A lone "-" also lands here, since the branch above wants more than one character. Options
      // may stand before, between or after the folders.
      positional.push_back(arg);
    }
  }
  // Handled before the folder count is checked, because this mode takes no folders. A folder or
  // --sign beside it is refused; the other options have no effect here.
  if (!keygen.empty()) {
    if (!positional.empty() || !options.signKey.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    try {
      // The key is the only thing written to stdout, so a script can capture it. If the call
      // throws, nothing has been printed there.
      std::cout << tools::publish::GenerateKeyFile(keygen) << "\n";
      std::cerr << "velmoran-publish: secret key written to " << keygen
                << " (keep it off the distribution server); the line above is its public key\n";
      return 0;
    } catch (const tools::publish::RefusedInput& e) {
      std::cerr << "velmoran-publish: refused: " << e.what() << "\n";
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "velmoran-publish: error: " << e.what() << "\n";
      return 1;
    }
  }
  if (positional.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }
  options.source = positional[0];
  options.dist = positional[1];

  // The progress line relies on terminal control codes, which would only clutter a log file or a
  // pipe.
  const bool tty = !quiet && VELMORAN_ISATTY(VELMORAN_FILENO(stderr));
  auto lastShown = std::chrono::steady_clock::time_point{};
  auto showProgress = [&](const tools::publish::Progress& p) {
    const auto now = std::chrono::steady_clock::now();
    const bool last = p.filesDone == p.filesTotal;
    // Draws at most every 100 ms: after a line at 0 ms, a report at 40 ms is dropped and one at
    // 120 ms is drawn. The report that completes the count is exempt, so the line can reach its
    // total.
    if (!last && now - lastShown < std::chrono::milliseconds(100)) return;
    lastShown = now;
    // The carriage return and the erase code clear the old line first; otherwise a shorter text
    // would leave the tail of a longer one behind.
    std::fprintf(stderr, "\r\033[Khashing %zu/%zu files, %s of %s", p.filesDone, p.filesTotal, MiB(p.bytesDone).c_str(),
                 MiB(p.bytesTotal).c_str());
    std::fflush(stderr);
  };

  try {
    const tools::publish::PublishResult result = tools::publish::Publish(options,
                                                                         tty ? std::function(showProgress) : nullptr);
    const auto& files = result.files;
    // Wipes the progress line, which has no newline, so that the next message starts on an empty
    // line.
    if (tty) std::fprintf(stderr, "\r\033[K");
    // Only a warning: the build is already published by now and the exit code stays 0.
    if (!result.hasStartProgram)
      std::cerr << "velmoran-publish: warning: the build has no \"go\" or \"go.exe\" at its top; the launcher's Play "
                   "starts that program, so players could not start the game\n";
    std::uint64_t total = 0;
    for (const auto& f : files) {
      total += f.size;
      if (f.changedAtSameSize)
        std::cerr << "velmoran-publish: warning: \"" << f.relative
                  << "\" changed its content but not its size since the build already published here; players "
                     "get it (their programs compare digests), but programs that compare sizes only would not\n";
    }
    const auto manifest = (options.dist / "distribution" / "public.xml").string();
    std::cout << "published " << files.size() << " files (" << MiB(total) << ") to " << manifest << " and debug.xml\n";
    std::uint64_t chunked = 0;
    // Counts the files that have chunks, not the chunks themselves.
    for (const auto& f : files) chunked += f.chunks.empty() ? 0 : 1;
    if (chunked > 0) {
      std::cout << "cut " << chunked << " files of 1 MiB or more into " << result.chunksReferenced << " chunks; stored "
                << result.chunksStored << " new chunk objects (" << MiB(result.chunkBytesStored)
                << ") in distribution/chunks" << (options.chunksOnly ? ", without their whole copies" : "") << "\n";
    }
    // Tests whether there is a version at all, not whether it is nonzero.
    if (result.version) {
      std::cout << "signed version " << *result.version << " with the key in " << options.signKey.string()
                << " (public.xml.sig, debug.xml.sig)\n";
    }
    if (options.prune) {
      for (const std::string& path : result.pruned) std::cout << "removed " << path << "\n";
      std::cout << "pruned " << result.pruned.size()
                << " files that neither the new manifest nor the previous one lists\n";
    }
    return 0;
  } catch (const tools::publish::RefusedInput& e) {
    // The exception may arrive in the middle of a progress line. This handler stands before the
    // general one, so a refusal ends with 2 and not 1; its message holds only as long as Publish
    // throws RefusedInput before its first write.
    if (tty) std::fprintf(stderr, "\r\033[K");
    std::cerr << "velmoran-publish: refused: " << e.what() << "\nNothing was written.\n";
    return 2;
  } catch (const std::exception& e) {
    if (tty) std::fprintf(stderr, "\r\033[K");
    // Unlike a refusal, this makes no promise about the distribution folder: the failure may have
    // come after some files were written.
    std::cerr << "velmoran-publish: error: " << e.what() << "\n";
    return 1;
  }
}
