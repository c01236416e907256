// TempDir: a fresh empty folder for one test, removed with everything in it when
// the object goes away.
//
//   testsupport::TempDir dir;
//   dir.Write("a/b.txt", "hello");          // creates folders as needed
//   std::string p = dir.Path("a/b.txt");    // absolute path
//   EXPECT_EQ(dir.Read("a/b.txt"), "hello");
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  TempDir();   // raises std::runtime_error when no folder can be made
  ~TempDir();  // removes the folder and its contents
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The folder joined with a relative path ("/" separated).
  std::string Path(std::string_view relative) const;
  // Writes a file (creating its folders), replacing any earlier content.
  void Write(std::string_view relative, std::string_view bytes) const;
  // The whole content of a file; raises std::runtime_error when it cannot be read.
  std::string Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::string path_;
};

// Whole-file helpers on absolute paths (raise std::runtime_error on failure).
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::string_view bytes);

}  // namespace testsupport
