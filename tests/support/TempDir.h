// TempDir: a fresh empty folder for one test, removed with everything in it when
// the object goes away. The one temporary folder of every test folder.
//
//   testsupport::TempDir dir;
//   dir.Write("a/b.txt", "hello");          // creates folders as needed
//   std::string p = dir.Path("a/b.txt");    // absolute path, native separators
//   std::string q = dir / "a/b.txt";        // the folder and "/" and the name
//   EXPECT_EQ(dir.Read("a/b.txt"), "hello");
//
// A folder that is also the current folder: a TempDir and a
// ScopedCurrentDirectory (tests/support/ScopedEnvironment.h) beside it.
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

  // The folder, as made below the system's temporary folder.
  const std::string& Path() const { return path_; }
  // The folder joined with a relative path ("/" separated) by the file system's rules.
  std::string Path(std::string_view relative) const;
  // The folder, "/" and the name, as text.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file (creating its folders), replacing any earlier content; returns
  // `*this / relative`. Raises std::runtime_error when it cannot be written.
  std::string Write(std::string_view relative, std::string_view bytes) const;
  // The whole content of a file; raises std::runtime_error when it cannot be read.
  std::string Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace testsupport
