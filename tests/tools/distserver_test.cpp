// velmoran-distserver, run as a program on a free port: files with ranges,
// nothing from outside its root, the vendor endpoints, the request log.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"
#include "tests/tools/RawHttpClient.h"
#include "tests/tools/RunTool.h"
#include "tools/distserver/ConnectionThreads.h"
#include "tools/distserver/DistServer.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the server inherits
// the test's environment.
extern char** environ;

namespace fs = std::filesystem;
using testsupport::TempDir;
using toolstest::HttpReply;
using toolstest::HttpRequest;
using toolstest::RunToEnd;

namespace {

// The server binary on a free port, its output in a log file; stopped with SIGTERM.
class ServerProcess {
 public:
  // Port 0 lets the server pick a free port, which it reports through the port file. The folder
  // must not hold a file of that name beforehand, because its existence alone ends the wait below.
  ServerProcess(const fs::path& folder, const fs::path& root, std::vector<std::string> extraArgs = {}) {
    logPath_ = folder / "server.log";
    const fs::path portFile = folder / "port";
    std::vector<std::string> argv = {
        VELMORAN_DISTSERVER_PROGRAM, "--root", root.string(), "--port", "0", "--port-file", portFile.string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> args;
    // These pointers refer into argv's strings, so argv must stay unchanged until the spawn. The
    // cast only fits the char* type that posix_spawn takes.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: descriptor 1 is first opened on the log, then 2 is made a copy of it. The
    // other way round, stderr would go to the test's own stdout.
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the server");
    // Waits at most 200 x 50 ms = 10 s. If the file never appears, port_ stays 0 and the tests'
    // check for a port above 0 fails with the log.
    for (int i = 0; i < 200 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(portFile)) port_ = std::stoi(testsupport::ReadFileBytes(portFile));
  }
  ~ServerProcess() { Stop(); }

  int Port() const { return port_; }
  // Stops the server and returns its exit code.
  int Stop() {
    // Once the child is reaped pid_ is -1, so a second call, such as the destructor's after a
    // test's own Stop(), sends no signal and returns the stored exit code.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // waitpid with WNOHANG returns 0 while the child still runs, which gives the server about 5
      // s to end by itself.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // If the loop already reaped the child, this call fails with -1 rather than 0, and the
      // status from the loop is the one used. Only a server that is still running is killed.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        // As a wait status, -1 does not count as a normal exit, so the result below is -1.
        status = -1;
      }
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return exitCode_;
  }
  std::string Log() const { return testsupport::ReadFileBytes(logPath_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int exitCode_ = -1;
  fs::path logPath_;
};

class DistServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(temp_.Path()) / "root";
    content_.resize(100000);
    // 7 and 253 have no common factor, so the pattern repeats only every 253 bytes. A range served
    // from a slightly wrong offset therefore differs from the expected bytes: offset 10 holds 70,
    // offset 11 holds 77.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 7) % 253);
    testsupport::WriteFileBytes(root_ / "distribution" / "file.bin", content_);
    testsupport::WriteFileBytes(root_ / "empty.bin", "");
    testsupport::WriteFileBytes(root_ / "sp ace.txt", "blank in the name");
    testsupport::WriteFileBytes(fs::path(temp_.Path()) / "outside" / "secret.txt", "SECRET");
    // Three kinds of link: a relative one to a file outside the root, an absolute one to a folder
    // outside it, and one whose target stays inside. The table below expects 403 for the first two
    // and the file itself for the third.
    fs::create_symlink("../outside/secret.txt", root_ / "leak");
    fs::create_symlink(fs::path(temp_.Path()) / "outside", root_ / "dirleak");
    fs::create_symlink("distribution/file.bin", root_ / "inside-link");
    // The doubled backslashes pass the characters \r\n literally on the command line; the vendor
    // endpoint test expects the server to turn them into a real line break.
    server_ = std::make_unique<ServerProcess>(fs::path(temp_.Path()), root_,
                                              std::vector<std::string>{"--hwtest-reply", "+rating=2\\r\\nCONFIG:sh=1"});
    ASSERT_GT(server_->Port(), 0) << server_->Log();
  }

  TempDir temp_;
  fs::path root_;
  std::string content_;
  std::unique_ptr<ServerProcess> server_;
};

struct RequestCase {
  const char* method;
  const char* target;
  const char* range;  // "" for none
  int status;
  std::string body;
  const char* contentRange;  // "" when the reply must have none
};

TEST_F(DistServerTest, ServesFilesAndRangesBelowTheRootOnly) {
  const std::string& c = content_;
  // The file has 100000 bytes, so "bytes=-7" starts at 100000 - 7 = 99993, and an end of 500000 is
  // cut to 99999. Two ranges at once get the whole file with 200. The rows with %2e and %2F expect
  // the same 403 as plain "..", so the check has to see the decoded path. A folder is 404, and so
  // is a name with %00, which must not be cut short to "file.bin".
  const std::vector<RequestCase> cases = {
      {"GET", "/distribution/file.bin", "", 200, c, ""},
      {"HEAD", "/distribution/file.bin", "", 200, "", ""},
      {"GET", "/distribution/file.bin", "bytes=10-19", 206, c.substr(10, 10), "bytes 10-19/100000"},
      {"GET", "/distribution/file.bin", "bytes=99990-", 206, c.substr(99990), "bytes 99990-99999/100000"},
      {"GET", "/distribution/file.bin", "bytes=-7", 206, c.substr(99993), "bytes 99993-99999/100000"},
      {"GET", "/distribution/file.bin", "bytes=99990-500000", 206, c.substr(99990), "bytes 99990-99999/100000"},
      {"HEAD", "/distribution/file.bin", "bytes=0-0", 206, "", "bytes 0-0/100000"},
      {"GET", "/distribution/file.bin", "bytes=100000-", 416, "", "bytes */100000"},
      {"GET", "/distribution/file.bin", "bytes=-0", 416, "", "bytes */100000"},
      {"GET", "/distribution/file.bin", "bytes=20-10", 416, "", ""},
      {"GET", "/distribution/file.bin", "bytes=0-1,5-6", 200, c, ""},
      {"GET", "/empty.bin", "", 200, "", ""},
      {"GET", "/empty.bin", "bytes=0-", 416, "", "bytes */0"},
      {"GET", "/sp%20ace.txt", "", 200, "blank in the name", ""},
      {"GET", "/inside-link", "", 200, c, ""},
      {"GET", "/leak", "", 403, "Forbidden\n", ""},
      {"GET", "/dirleak/secret.txt", "", 403, "Forbidden\n", ""},
      {"GET", "/../outside/secret.txt", "", 403, "Forbidden\n", ""},
      {"GET", "/distribution/../../outside/secret.txt", "", 403, "Forbidden\n", ""},
      {"GET", "/distribution/%2e%2e/%2e%2e/outside/secret.txt", "", 403, "Forbidden\n", ""},
      {"GET", "/distribution/..%2F..%2Foutside%2Fsecret.txt", "", 403, "Forbidden\n", ""},
      {"GET", "/missing.bin", "", 404, "Not Found\n", ""},
      {"GET", "/distribution", "", 404, "Not Found\n", ""},
      {"GET", "/distribution/file.bin%00.txt", "", 404, "Not Found\n", ""},
  };
  for (const RequestCase& t : cases) {
    SCOPED_TRACE(std::string(t.method) + " " + t.target + " " + t.range);
    std::vector<std::string> headers;
    if (*t.range) headers.push_back(std::string("Range: ") + t.range);
    HttpReply reply = HttpRequest(server_->Port(), t.method, t.target, headers);
    EXPECT_EQ(reply.status, t.status);
    EXPECT_EQ(reply.body.size(), t.body.size());
    // Compared as a plain truth value so that a mismatch does not print 100000 bytes; the size
    // check above gives the first hint.
    EXPECT_TRUE(reply.body == t.body);
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    if (t.status == 200 || t.status == 206) {
      // A HEAD reply has an empty body but must announce the length GET would send. The table has
      // two such rows: the whole file, 100000, and "bytes=0-0", which is 1 byte.
      const std::uint64_t length = std::string(t.method) == "HEAD" ? (t.status == 206 ? 1 : content_.size())
                                                                   : t.body.size();
      // operator[] yields an empty string for a missing header, so its absence fails this
      // comparison.
      EXPECT_EQ(reply.headers["content-length"], std::to_string(length));
    }
    // An empty contentRange forbids the header except with status 416: the row "bytes=20-10"
    // leaves it unchecked.
    if (*t.contentRange) {
      EXPECT_EQ(reply.headers["content-range"], t.contentRange);
    } else if (t.status != 416) {
      EXPECT_EQ(reply.headers.count("content-range"), 0u);
    }
  }
}

TEST_F(DistServerTest, VendorEndpointsAndOneLogLinePerRequest) {
  // The %0D in the query must stay encoded in the log; decoded, it would put a carriage return
  // into the log line checked below.
  const HttpReply rating = HttpRequest(server_->Port(), "GET", "/ajax/hwtest.php?id=abc&v=Card%0D&m=8192");
  EXPECT_EQ(rating.status, 200);
  EXPECT_EQ(rating.body, "+rating=2\r\nCONFIG:sh=1");
  for (const char* page : {"/", "/download", "/install"}) {
    const HttpReply reply = HttpRequest(server_->Port(), "GET", page);
    EXPECT_EQ(reply.status, 200) << page;
    EXPECT_NE(reply.body.find("<html>"), std::string::npos) << page;
  }
  HttpRequest(server_->Port(), "GET", "/distribution/file.bin", {"Range: bytes=10-19"});
  HttpRequest(server_->Port(), "HEAD", "/distribution/file.bin");

  // Stopping comes before reading the log, so that the process has ended and nothing more is
  // written. Port() keeps its value after the stop and can still be used in the checks.
  EXPECT_EQ(server_->Stop(), 0);
  const std::string log = server_->Log();
  EXPECT_NE(log.find("listening on http://127.0.0.1:" + std::to_string(server_->Port())), std::string::npos) << log;
  // A line holds the method, the raw target, the Range header or "-", the status and the number of
  // body bytes sent. The rating reply counts 9 + 2 + 11 = 22, and HEAD logs 0 although its
  // Content-Length is 100000.
  for (const char* line :
       {"GET /ajax/hwtest.php?id=abc&v=Card%0D&m=8192 range=- 200 22\n",
        "GET /distribution/file.bin range=bytes=10-19 206 10\n", "HEAD /distribution/file.bin range=- 200 0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(DistServerTest, ServesManyDownloadsAtOnce) {
  // The downloader fetches every file at the same time, each on its own connection.
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  // The clients are all started before the first join, so their downloads can overlap; one after
  // another they would not load the server in parallel.
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&] {
      const HttpReply reply = HttpRequest(server_->Port(), "GET", "/distribution/file.bin");
      if (reply.status == 200 && reply.body == content_) ++complete;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(complete, 24);
}

TEST_F(DistServerTest, AnswersEveryRequestOnManyKeptAliveConnectionsHeldOpenTogether) {
  // More connections than a fixed pool of threads, all held open: one that
  // waits for a thread held by an idle kept-alive connection is answered only
  // once the server gives up on that one, and the next request there then fails.
  // Several requests on each connection: a client that keeps its connection
  // across files must not be sent off after a few of them.
  constexpr int kConnections = 48;
  // 48 connections with 8 requests each make 384 requests over 48 sockets.
  constexpr int kRequestsEach = 8;
  const std::string& c = content_;
  std::vector<std::unique_ptr<toolstest::KeptAliveConnection>> connections;
  for (int i = 0; i < kConnections; ++i)
    connections.push_back(std::make_unique<toolstest::KeptAliveConnection>(server_->Port()));
  // Rounds form the outer loop, so each connection sits idle while the other 47 are served and
  // must still be open for its next request.
  for (int round = 0; round < kRequestsEach; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i) + ", request " + std::to_string(round));
      // Full and ranged replies alternate on each connection. A wrong Content-Length would leave
      // bytes over or missing, and the next reply on that connection would be misread.
      const bool ranged = (round + i) % 2 == 1;
      const HttpReply reply = connections[i]->Request("GET", "/distribution/file.bin",
                                                      ranged ? std::vector<std::string>{"Range: bytes=100-199"}
                                                             : std::vector<std::string>{});
      // Fatal, because a connection that failed once answers status 0 from then on and would
      // repeat the same failure each round.
      ASSERT_EQ(reply.status, ranged ? 206 : 200);
      EXPECT_TRUE(reply.body == (ranged ? c.substr(100, 100) : c));
      // HTTP/1.1 keeps a connection open by default, so the reply must carry no Connection header;
      // "close" would announce the end of the connection.
      EXPECT_EQ(reply.headers.count("connection") ? reply.headers.at("connection") : "", "") << "the server closes";
    }
  }
}

TEST(DistServer, DefaultHardwareReplyAndRefusedArguments) {
  TempDir temp;
  fs::create_directories(fs::path(temp.Path()) / "root");
  {
    // No reply is configured here, so the body is the server's built-in one; only its two line
    // starts are checked. The block stops this server before the argument cases run.
    ServerProcess server(fs::path(temp.Path()), fs::path(temp.Path()) / "root");
    ASSERT_GT(server.Port(), 0) << server.Log();
    const std::string body = HttpRequest(server.Port(), "GET", "/ajax/hwtest.php?id=x&v=y&m=1").body;
    EXPECT_EQ(body.rfind("+rating=", 0), 0u) << body;
    EXPECT_NE(body.find("\r\nCONFIG:"), std::string::npos) << body;
  }
  const std::string program = VELMORAN_DISTSERVER_PROGRAM;
  // The rows are a missing --root, a root folder that does not exist, a port above 65535 and an
  // option given twice. Each must end the program with exit code 2 instead of starting to serve.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {program, "--port", "0"},
           {program, "--root", (fs::path(temp.Path()) / "missing").string(), "--port", "0"},
           {program, "--root", fs::path(temp.Path()).string(), "--port", "70000"},
           {program, "--root", fs::path(temp.Path()).string(), "--hwtest-reply", "+a", "--hwtest-reply", "+b"}}) {
    EXPECT_EQ(RunToEnd(argv).ExitCode, 2) << argv[1] << " " << argv[2];
  }
}

// Waits up to 10 s for `done`; the bound only keeps a broken pool from hanging the test.
template <typename Condition>
bool Eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is called repeatedly on the test's thread while others work, so it should read
  // atomics or values guarded by a lock.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DistServerConnectionThreads, GrowsToTheMaximumThenQueuesAndRunsEveryTask) {
  // Tasks stand for connections that hold their thread until released.
  tools::distserver::ConnectionThreads threads(4, std::chrono::milliseconds(50));
  // The mutex guards release, which stays true once set: tasks posted later run straight through.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // started counts before the wait and finished after it, so a task that holds its thread shows up
  // in the first count only.
  auto task = [&] {
    ++started;
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return release; });
    ++finished;
  };
  for (int i = 0; i < 4; ++i) threads.Post(task);
  ASSERT_TRUE(Eventually([&] { return started == 4; })) << "each held task needs a thread of its own";
  // With the four threads held, these three can only queue: the pool must neither grow past 4 nor
  // drop them.
  for (int i = 0; i < 3; ++i) threads.Post(task);
  EXPECT_EQ(threads.Threads(), 4u);
  {
    // Changing the flag under the mutex closes the gap between a task's check and its wait;
    // without the lock the notification could fall in between and be missed.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  // 4 held tasks plus 3 queued ones make 7.
  EXPECT_TRUE(Eventually([&] { return finished == 7; })) << "queued tasks run once threads are free";
  EXPECT_TRUE(Eventually([&] { return threads.Threads() == 0; })) << "idle threads end";
  threads.Post(task);  // a new thread after they all ended
  // The count is read right after this call without polling, so Shutdown has to finish the task
  // just posted before it returns.
  threads.Shutdown();
  EXPECT_EQ(finished, 8);
  threads.Post(task);  // ignored after Shutdown
  EXPECT_EQ(started, 8);
}

TEST(DistServerRanges, ParseRangeTable) {
  using tools::distserver::ByteRange;
  using tools::distserver::ParseRange;
  using tools::distserver::RangeKind;
  // first and length are compared only for Satisfiable rows; in the others the zeros are fillers.
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t first, length;
  };
  // With 10 bytes, "bytes=5-999" is cut to 5 through 9, length 5, and "bytes=-30" becomes the
  // whole file. 18446744073709551616 is 2^64, one more than 64 bits hold: wrapped to 0 it would
  // pass as "bytes=0-". A malformed single range is NotSatisfiable, while another unit or several
  // ranges count as None. An empty file satisfies no range.
  const Case cases[] = {
      {"", 10, RangeKind::None, 0, 0},
      {"bytes=0-", 10, RangeKind::Satisfiable, 0, 10},
      {"BYTES=2-4", 10, RangeKind::Satisfiable, 2, 3},
      {"bytes=9-9", 10, RangeKind::Satisfiable, 9, 1},
      {"bytes=5-999", 10, RangeKind::Satisfiable, 5, 5},
      {"bytes=-3", 10, RangeKind::Satisfiable, 7, 3},
      {"bytes=-30", 10, RangeKind::Satisfiable, 0, 10},
      {"bytes=10-", 10, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=-0", 10, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=4-3", 10, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=x-3", 10, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=3", 10, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=18446744073709551616-", 10, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=-1", 0, RangeKind::NotSatisfiable, 0, 0},
      {"bytes=0-1,3-4", 10, RangeKind::None, 0, 0},
      {"items=0-1", 10, RangeKind::None, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange range;
    EXPECT_EQ(ParseRange(c.header, c.size, range), c.kind) << c.header << " of " << c.size;
    if (c.kind == RangeKind::Satisfiable) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

// ---- slow and idle clients

// A connection to 127.0.0.1:port, or -1.
int Connect(int port) {
  // The caller closes the descriptor. No receive time-out is set here, so the readers below poll
  // before each recv to keep from blocking forever.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed `fd` within `limit` (what it sent before is skipped).
bool ClosedByServer(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char bytes[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short polls of 100 ms let the loop look at its deadline again. A close also makes the socket
    // readable, so it gets past this line.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    // The descriptor itself stays open for the caller.
    if (got <= 0) return true;
  }
  return false;
}

// The server in this process on a free port, serving until destroyed.
class InProcessServer {
 public:
  InProcessServer(const fs::path& root, tools::distserver::Config config) {
    // The caller's root and port are overridden, so a test sets only the limits it is about.
    config.root = root;
    config.port = 0;
    server_ = std::make_unique<tools::distserver::DistServer>(config, log_);
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    // If it fails, no thread is started and the tests stop at their check of Port().
    port_ = server_->Bind();
    if (port_ > 0) thread_ = std::thread([this] { server_->Run(); });
  }
  ~InProcessServer() {
    // Stop() has to make Run() return, or the join would wait forever. The join is needed because
    // destroying a running std::thread ends the program; after a failed bind there is no thread to
    // join.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  tools::distserver::DistServer& Server() { return *server_; }

 private:
  // Declared before server_, which is built with it: members are destroyed in reverse order, so
  // the log outlives the server.
  std::ostringstream log_;
  std::unique_ptr<tools::distserver::DistServer> server_;
  std::thread thread_;
  int port_ = -1;
};

TEST(DistServerSlowClients, ACrowdOfSlowRequestHeadsLeavesAWellBehavedClientAnswered) {
  // Slowloris: many connections each send a request head a few bytes at a time
  // and never finish it. With a thread per connection they held every thread;
  // here there are far more of them than workers, and they keep trickling while
  // an ordinary client asks for a file again and again.
  TempDir temp;
  const fs::path root = fs::path(temp.Path()) / "root";
  const std::string content(20000, 'v');
  testsupport::WriteFileBytes(root / "distribution" / "file.bin", content);
  tools::distserver::Config config;
  // 16 against the 200 slow connections below, so the limit is exceeded more than twelve times
  // over before the ordinary client asks.
  config.maxConnections = 16;
  InProcessServer server(root, config);
  ASSERT_GT(server.Port(), 0);

  constexpr int kSlow = 200;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = Connect(server.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    // The request line and Host are complete but the closing blank line is missing, so the head
    // stays unfinished.
    const std::string start = "GET /distribution/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One more header line on every slow connection every 200 ms: each stays
    // busy well inside any idle limit, but its head never ends.
    while (!done) {
      // The result is ignored because the server may already have closed some of them.
      // MSG_NOSIGNAL keeps such a send from raising SIGPIPE, and MSG_DONTWAIT keeps one full
      // socket from holding up the rest.
      for (int fd : slow) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The 200 ms are slept in four slices so that the thread notices done quickly.
      for (int i = 0; i < 4 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    const HttpReply reply = HttpRequest(server.Port(), "GET", "/distribution/file.bin");
    if (reply.status == 200 && reply.body == content) ++answered;
  }
  // The thread must end before the descriptors are closed; otherwise it could send on a number
  // that has since been reused.
  done = true;
  trickle.join();
  EXPECT_EQ(answered, 6) << "a well-behaved client got " << answered << " answers in 6 tries";
  for (int fd : slow) ::close(fd);
}

TEST(DistServerSlowClients, UnfinishedHeadsAndIdleConnectionsAreClosed) {
  TempDir temp;
  const fs::path root = fs::path(temp.Path()) / "root";
  testsupport::WriteFileBytes(root / "a.txt", "abc");
  tools::distserver::Config config;
  // Both limits are 500 ms. The slow client sends a byte about every 100 ms and so stays within
  // the idle limit, which leaves the head deadline as the one to cut it off.
  config.headDeadline = std::chrono::milliseconds(500);
  config.idleLimit = std::chrono::milliseconds(500);
  InProcessServer server(root, config);
  ASSERT_GT(server.Port(), 0);

  // A head that keeps coming, slower than its deadline allows.
  const int slow = Connect(server.Port());
  ASSERT_GE(slow, 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    (void)::send(slow, "GET /a.txt HTTP/1.1\r\n", 21, MSG_NOSIGNAL);
    // The added bytes hold no line break, so they form one endless header line.
    while (!done) {
      (void)::send(slow, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // A connection that says nothing, and one that is idle after a request.
  const int silent = Connect(server.Port());
  ASSERT_GE(silent, 0);
  toolstest::KeptAliveConnection kept(server.Port());
  EXPECT_EQ(kept.Request("GET", "/a.txt").status, 200);

  // The bounds only keep a broken server from hanging the test.
  EXPECT_TRUE(ClosedByServer(slow, std::chrono::seconds(10))) << "an unfinished head is cut off at its deadline";
  done = true;
  trickle.join();
  EXPECT_TRUE(ClosedByServer(silent, std::chrono::seconds(10))) << "a silent connection is closed";
  // The kept connection's descriptor is private to its class, so its close is observed through the
  // server's own count. By now the other two are closed as well, so 0 means that all three are
  // gone.
  EXPECT_TRUE(Eventually([&] { return server.Server().OpenConnections() == 0; }))
      << "the kept-alive connection is closed once idle";
  // The client still holds its end, but the server has closed the connection, so the request finds
  // no reply.
  EXPECT_EQ(kept.Request("GET", "/a.txt").status, 0);
  ::close(slow);
  ::close(silent);

  // Fresh connections are served as before.
  EXPECT_EQ(HttpRequest(server.Port(), "GET", "/a.txt").body, "abc");
}

TEST(DistServerRequests, PipelinedRequestsBadHeadsAndOtherMethods) {
  TempDir temp;
  const fs::path root = fs::path(temp.Path()) / "root";
  testsupport::WriteFileBytes(root / "a.txt", "abc");
  InProcessServer server(root, {});
  ASSERT_GT(server.Port(), 0);
  // Sends everything at once on a new connection, then shuts down the sending side so the server
  // sees the end of input, and collects the replies until it closes. A silence of 10 s also ends
  // the reading.
  const auto exchange = [&](const std::string& request) {
    const int fd = Connect(server.Port());
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char bytes[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      if (got <= 0) break;
      reply.append(bytes, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
  };
  struct Case {
    const char* what;
    std::string request;
    std::vector<std::string> replies;  // the status lines, in order
  };
  // In the first row only the second request asks for a close. The first must leave the connection
  // open, and the second head has to be found in bytes that may have arrived together with it.
  const Case cases[] = {
      {"two requests in one packet",
       "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\nHEAD /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"not HTTP", "hello\r\n\r\n", {"HTTP/1.1 400 Bad Request"}},
      {"another method",
       "DELETE /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 405 Method Not Allowed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = exchange(c.request);
    std::vector<std::string> statuses;
    // Collects each status line up to its line break; the body "abc" cannot be mistaken for one.
    // Comparing the whole list also catches a missing, extra or misordered reply.
    for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1))
      statuses.push_back(reply.substr(at, reply.find("\r\n", at) - at));
    EXPECT_EQ(statuses, c.replies) << reply.substr(0, 300);
  }
}

}  // namespace
