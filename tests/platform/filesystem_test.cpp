/*
 * Tests the platform's file functions and the exclusive mode of FileStream against the real file
 * system. Tests that create files work in a TempDir of their own, while the path test mostly
 * handles plain text and takes its expected prefix from the current directory. Failures are read
 * from results: false, an empty optional or -1. Separators, executable marks and program names
 * differ by system, so those expectations are chosen at compile time.
 */
#include "platform/FileSystem.h"
#include "platform/FileStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ScopedCurrentDirectory;
using testsupport::TempDir;

// Expansion puts relative paths under the current directory, resolves "." and "..", and keeps a
// trailing separator. Going above the root stays at the root, and an empty path stays empty
// instead of becoming the current directory.
TEST(FileSystem, PathText) {
  const std::string cwd = platform::CurrentDirectory();
  struct Case {
    std::string in, expanded;
  } cases[] = {
#ifdef _WIN32
      {"a.pak", cwd + "\\a.pak"},
      {"download/a/b.pak.download", cwd + "\\download\\a\\b.pak.download"},
      {"./x/../y", cwd + "\\y"},
      {"download/", cwd + "\\download\\"},
      {"C:\\abs\\.\\p\\..\\q", "C:\\abs\\q"},
      {"C:\\..\\..", "C:\\"},
#else
      {"a.pak", cwd + "/a.pak"},
      {"download/a/b.pak.download", cwd + "/download/a/b.pak.download"},
      {"./x/../y", cwd + "/y"},
      {"download/", cwd + "/download/"},
      {"/abs/./p/../q", "/abs/q"},
      {"/../..", "/"},
      {"//a///b", "/a/b"},
#endif
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ExpandFileName(c.in), c.expanded) << c.in;

  // The path part keeps its last separator, so joining it to the name gives the input back:
  // "/x/y/" and "z.txt".
  EXPECT_EQ(platform::ExtractFilePath("/x/y/z.txt"), "/x/y/");
  EXPECT_EQ(platform::ExtractFilePath("z.txt"), "");
  EXPECT_EQ(platform::ExtractFileName("/x/y/z.txt"), "z.txt");
  EXPECT_EQ(platform::ExtractFileName("/x/y/"), "");
#ifdef _WIN32
  EXPECT_EQ(platform::ToNativePath("a\\b/c\\"), "a\\b\\c\\");
  EXPECT_EQ(platform::ExecutableName("VelmoranLauncher.exe"), "VelmoranLauncher.exe");
  EXPECT_EQ(platform::ExtractFileName(platform::ProgramFilePath()), "platform_tests.exe");
#else
  EXPECT_EQ(platform::ToNativePath("a\\b/c\\"), "a/b/c/");
  // Off Windows the ".exe" ending is dropped in either letter case, but only at the very end and
  // only if a name remains, so ".exe" stays whole.
  EXPECT_EQ(platform::ExecutableName("VelmoranLauncher.exe"), "VelmoranLauncher");
  EXPECT_EQ(platform::ExecutableName("go.EXE"), "go");
  EXPECT_EQ(platform::ExecutableName("readme.exe.txt"), "readme.exe.txt");
  EXPECT_EQ(platform::ExecutableName(".exe"), ".exe");
  // Tied to the name of the test binary: renaming the build target means changing this and the
  // Windows line above.
  EXPECT_EQ(platform::ExtractFileName(platform::ProgramFilePath()), "platform_tests");
#endif
  EXPECT_EQ(platform::ProgramFolder(), platform::ExtractFilePath(platform::ProgramFilePath()));
}

TEST(FileSystem, StampOfGivesSizeAndTimeOfFilesOnly) {
  TempDir dir;
  const std::string file = dir / "f.bin";
  dir.Write("f.bin", "12345");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(platform::StampOf(dir / "sub").has_value()) << "a folder";
  EXPECT_FALSE(platform::StampOf(dir / "missing").has_value());
  EXPECT_FALSE(platform::StampOf("").has_value());

  const auto first = platform::StampOf(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Size, 5);
  EXPECT_EQ(platform::StampOf(file)->WriteTime, first->WriteTime) << "unchanged file, same time";
  // Same size, written again with another time: the change shows.
  dir.Write("f.bin", "54321");
  // Two writes in quick succession can get the same time on a file system with coarse stamps, so
  // the time is moved by hand.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(3));
  const auto second = platform::StampOf(file);
  EXPECT_EQ(second->Size, 5);
  EXPECT_NE(second->WriteTime, first->WriteTime);
}

TEST(FileSystem, MarkExecutable) {
  TempDir dir;
  const std::string file = dir / "run.sh";
  dir.Write("run.sh", "#!/bin/sh\n");
  EXPECT_FALSE(platform::MarkExecutable(dir / "missing"));
#ifdef _WIN32
  EXPECT_TRUE(platform::MarkExecutable(file));
  EXPECT_FALSE(platform::IsExecutable(file)) << "Windows knows programs by their names";
#else
  // Group may read and others may not, so the expected 0750 shows execute being added for the
  // first and withheld from the second.
  std::filesystem::permissions(file, std::filesystem::perms(0640));
  EXPECT_FALSE(platform::IsExecutable(file));
  EXPECT_TRUE(platform::MarkExecutable(file));
  EXPECT_TRUE(platform::IsExecutable(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0750))
      << "execute where it may be read, nothing more";
#endif
}

TEST(FileSystem, FindFirstSizeUsesThePathAsASearchPattern) {
  TempDir dir;
  dir.Write("b.bin", std::string(7, 'x'));
  // Written after b.bin, so that the expected size 3 comes from name order and not from creation
  // order.
  dir.Write("a.bin", std::string(3, 'x'));
  dir.Write("Data.TXT", "12345");
  std::filesystem::create_directory(dir / "sub");
  const std::string big = dir / "big.dat";
  // A size cut to 32 bits would come back as 705032704 instead of 5000000000.
  std::filesystem::resize_file(dir.Write("big.dat", ""), 5'000'000'000);  // over 4 GiB (sparse where it can be)
  struct Case {
    std::string pattern;
    std::int64_t size;
  } cases[] = {
      {dir / "b.bin", 7},        {dir / "*.bin", 3},   // the first match in name order
      {dir / "?.bin", 3},        {dir / "data.*", 5},  // letters without regard to case
      {dir / "*a.t?t", 5},       {dir / "sub", 0},     // a folder's entry
      {big, 5'000'000'000},      {dir / "missing", -1},  {dir / "*.none", -1},
      {dir / "nodir/*.bin", -1}, {dir.Path() + "/", -1}, {"", -1},
  };
  // A folder found by name gives 0 and no match gives -1, so callers can tell the two apart. A
  // path ending in a separator names no entry and gives -1.
  for (const Case& c : cases) EXPECT_EQ(platform::FindFirstSize(c.pattern), c.size) << c.pattern;
}

TEST(FileSystem, ExistenceAndFolders) {
  TempDir dir;
  const std::string file = dir.Write("f", "x");
  EXPECT_TRUE(platform::FileExists(file));
  EXPECT_FALSE(platform::FileExists(dir.Path()));
  EXPECT_FALSE(platform::FileExists(dir / "none"));
  EXPECT_FALSE(platform::FileExists(""));
  EXPECT_TRUE(platform::DirectoryExists(dir.Path()));
  EXPECT_FALSE(platform::DirectoryExists(file));

  // One call makes the whole chain of parents, and the trailing separator does no harm.
  EXPECT_TRUE(platform::ForceDirectories(dir / "a/b/c/"));
  EXPECT_TRUE(platform::DirectoryExists(dir / "a/b/c"));
  EXPECT_TRUE(platform::ForceDirectories(dir / "a/b/c"));  // already there
  // A plain file in the position of a parent folder cannot be passed, so nothing can be made below
  // it.
  EXPECT_FALSE(platform::ForceDirectories(file + "/below"));
  EXPECT_FALSE(platform::ForceDirectories(""));
}

TEST(FileSystem, DeleteCopyRename) {
  TempDir dir;
  const std::string a = dir.Write("a", "first");
  EXPECT_TRUE(platform::CopyFile(a, dir / "b"));
  // Longer than the source, so a copy that failed to truncate would leave a tail behind "first".
  dir.Write("c", "old contents, longer");
  EXPECT_TRUE(platform::CopyFile(a, dir / "c"));  // overwrites
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "c"), "first");
  EXPECT_FALSE(platform::CopyFile(dir / "none", dir / "d"));

  EXPECT_TRUE(platform::RenameFile(dir / "b", dir / "moved"));
  EXPECT_TRUE(platform::FileExists(dir / "moved"));
  EXPECT_FALSE(platform::FileExists(dir / "b"));

  EXPECT_FALSE(platform::DeleteFile(dir.Path()));  // a folder is not a file
  EXPECT_TRUE(platform::DeleteFile(a));
  // Deleting a file that is already gone reports false, unlike DeleteTree, which counts an absent
  // path as done.
  EXPECT_FALSE(platform::DeleteFile(a));
}

TEST(FileSystem, DeleteTreeRemovesALinkNotWhatItPointsTo) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows (and Wine makes none)";
#endif
  TempDir dir;
  dir.Write("keep/precious", "data");
  dir.Write("download/x/y.download", "partial");
  // One link sits inside the tree to be deleted and the other is itself the path given, since the
  // two can be followed at different points.
  std::filesystem::create_directory_symlink(dir / "keep", dir / "download/link");
  std::filesystem::create_directory_symlink(dir / "keep", dir / "alias");

  EXPECT_TRUE(platform::DeleteTree(dir / "alias/"));  // the trailing separator must not reach through
  EXPECT_TRUE(platform::FileExists(dir / "keep/precious"));

  // Lets the next calls use a relative path, which must resolve against the current directory.
  ScopedCurrentDirectory cwd(dir.Path());
  EXPECT_TRUE(platform::DeleteTree("download/"));
  EXPECT_FALSE(platform::DirectoryExists(dir / "download"));
  EXPECT_TRUE(platform::FileExists(dir / "keep/precious"));
  EXPECT_TRUE(platform::DeleteTree("download"));  // nothing there: done
  // A plain file is accepted as a tree of one entry.
  EXPECT_TRUE(platform::DeleteTree(dir.Write("single", "x")));
  EXPECT_FALSE(platform::FileExists(dir / "single"));
}

}  // namespace

// A created file starts empty whether it was there with bytes, there empty or
// missing (an empty one is left as it is rather than truncated again).
TEST(FileStream, CreateExclusiveStartsEveryFileEmpty) {
  TempDir dir;
  const std::string full = dir.Write("full.bin", "old bytes that must go");
  const std::string empty = dir.Write("empty.bin", "");
  const std::string missing = dir.Path("missing.bin");
  for (const std::string& path : {full, empty, missing}) {
    SCOPED_TRACE(path);
    {
      // The inner scope destroys the stream before the file is read back, so the check does not
      // depend on bytes still held by an open stream.
      auto file = platform::FileStream::Open(path, platform::FileStream::Mode::CreateExclusive);
      EXPECT_EQ(file->Size(), 0);
      file->Write("new", 3);
    }
    EXPECT_EQ(testsupport::ReadFileBytes(path), "new");
  }
}
