// Small helpers for the tools' tests: a temporary folder, running a program and
// collecting its exit code and output, and a raw HTTP/1.1 client that sends the
// request target byte for byte (so ".." reaches the server unchanged).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace toolstest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};
// Runs argv (no shell) to the end, with a time-out of 60 s (then killed, exit -1).
RunResult RunProgram(const std::vector<std::string>& argv);

struct HttpReply {
  int status = 0;                              // 0 when no reply came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// One request over a fresh connection ("Connection: close"); the whole reply is
// read until the server closes (time-out 10 s).
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& extraHeaders = {});

}  // namespace toolstest
