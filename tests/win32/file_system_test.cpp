// FileSystem and FileStream on the Win32 API: path rules, folder creation, the
// shell's tree delete, FindFirstFile sizes and the share modes of open files.
#include "tests/win32/Win32TestSupport.h"

#include "platform/FileStream.h"
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::FileStream;
using win32_test::TempCurrentFolder;
using win32_test::WriteBytes;

TEST(Win32Paths, SplittingAndNativeSeparators) {
  EXPECT_EQ(platform::kPathSeparator, '\\');
  // Only the separators change; the trailing one stays, so a folder path keeps its form.
  EXPECT_EQ(platform::ToNativePath("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(platform::ExecutableName("VelmoranLauncher.exe"), "VelmoranLauncher.exe");

  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  // Folder and name joined always give the path back, because the folder keeps its last separator.
  // A drive colon ends the folder part too: "C:go.exe" splits into "C:" and "go.exe".
  const Case cases[] = {
      {"C:\\Games\\a.pak", "C:\\Games\\", "a.pak"},
      {"C:\\Games\\", "C:\\Games\\", ""},
      {"download/a/b.pak", "download/a/", "b.pak"},
      {"C:go.exe", "C:", "go.exe"},
      {"go.exe", "", "go.exe"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ExtractFilePath(c.path), c.folder) << c.path;
    EXPECT_EQ(platform::ExtractFileName(c.path), c.name) << c.path;
  }
}

TEST(Win32Paths, ExpandAgainstTheCurrentFolder) {
  TempCurrentFolder dir;
  EXPECT_EQ(platform::CurrentDirectory(), dir.Path());
  // Here "a/.." cancels out and "." disappears, which leaves download\b\c.pak.download below the
  // current folder. The test creates none of these folders, so expansion must not depend on their
  // existence.
  EXPECT_EQ(platform::ExpandFileName("download\\a/..\\b\\.\\c.pak.download"), dir.File("download\\b\\c.pak.download"));
  EXPECT_EQ(platform::ExpandFileName(dir.File("x")), dir.File("x"));

  const std::string program = platform::ProgramFilePath();
  // Tied to the name of the test program; renaming that program means changing this line.
  EXPECT_EQ(platform::ExtractFileName(program), "win32_platform_tests.exe");
  EXPECT_EQ(platform::ProgramFolder(), platform::ExtractFilePath(program));
  EXPECT_TRUE(platform::FileExists(program));
}

TEST(Win32Files, FoldersAreCreatedWithTheirParentsAndFilesMovedAndCopied) {
  TempCurrentFolder dir;
  // None of the four levels is created beforehand, and the path mixes both separators and ends
  // with one.
  EXPECT_TRUE(platform::ForceDirectories("logs\\Velmoran\\Saved/logs\\"));
  EXPECT_TRUE(platform::DirectoryExists(dir.File("logs\\Velmoran\\Saved\\logs")));
  EXPECT_TRUE(platform::ForceDirectories(dir.File("logs")));  // already there
  // FileExists answers for files only, so a folder of that name does not count.
  EXPECT_FALSE(platform::FileExists(dir.File("logs")));

  // A file stands where a parent folder is needed, so creation has to report failure and not claim
  // success for a path that cannot exist.
  WriteBytes(dir.File("blocker"), "a file");
  EXPECT_FALSE(platform::ForceDirectories("blocker\\below"));
  EXPECT_FALSE(platform::ForceDirectories(""));

  WriteBytes("a.txt", "first");
  WriteBytes("b.txt", "second");
  // The refused rename must leave a.txt in place, because the copy and the second rename below
  // still need it.
  EXPECT_FALSE(platform::RenameFile("a.txt", "b.txt")) << "an existing target is not replaced";
  EXPECT_TRUE(platform::CopyFile("a.txt", "b.txt")) << "a copy replaces its target";
  // The two texts differ in length, 5 and 6 bytes, so a size of 5 shows that the old content was
  // replaced and not just overwritten at its start.
  EXPECT_EQ(platform::FindFirstSize("b.txt"), 5);
  EXPECT_TRUE(platform::RenameFile("a.txt", "logs\\c.txt"));
  EXPECT_FALSE(platform::FileExists("a.txt"));
  EXPECT_TRUE(platform::FileExists("logs\\c.txt"));
  EXPECT_TRUE(platform::DeleteFile("logs\\c.txt"));
  EXPECT_FALSE(platform::DeleteFile("logs\\c.txt"));
}

TEST(Win32Files, TreeDeleteTakesTheFolderWithEverythingBelowIt) {
  TempCurrentFolder dir;
  ASSERT_TRUE(platform::ForceDirectories("download\\Velmoran\\Content\\Paks"));
  WriteBytes("download\\Velmoran\\Content\\Paks\\a.pak.download", std::string(1000, 'x'));
  WriteBytes("download\\top.download", "y");
  WriteBytes("keep.txt", "neighbour");
  // A hidden file inside the tree must neither stop the delete nor be left behind.
  SetFileAttributesA("download\\top.download", FILE_ATTRIBUTE_HIDDEN);

  // As the engine calls it: relative, with a trailing separator.
  EXPECT_TRUE(platform::DeleteTree("download\\"));
  EXPECT_FALSE(platform::DirectoryExists("download"));
  // The neighbour lies beside the deleted folder and shows that the delete stayed inside it.
  EXPECT_TRUE(platform::FileExists("keep.txt"));

  EXPECT_TRUE(platform::DeleteTree("keep.txt")) << "a single file";
  EXPECT_FALSE(platform::FileExists("keep.txt"));
  EXPECT_TRUE(platform::DeleteTree("missing")) << "nothing is left there";
  // The empty path is an error, unlike a missing one. The line after it makes sure the current
  // folder was not taken in its place.
  EXPECT_FALSE(platform::DeleteTree(""));
  EXPECT_TRUE(platform::DirectoryExists(dir.Path()));
}

TEST(Win32Files, FindFirstSizeOfFilesFoldersAndPatterns) {
  TempCurrentFolder dir;
  WriteBytes("data.bin", std::string(12345, 'd'));
  WriteBytes("hidden.bin", std::string(7, 'h'));
  SetFileAttributesA("hidden.bin", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  CreateDirectoryA("folder", nullptr);

  // Over 4 GiB: the high half of the size counts. Sparse, so no disk space is used.
  HANDLE big = CreateFileA("big.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  // The result is not checked: without sparse support the file still gets its size and only the
  // disk use may differ.
  DeviceIoControl(big, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end;
  // The size is 1 in the high half and 1073741827 in the low half, so code that reads only the low
  // half would report the latter.
  end.QuadPart = 5368709120LL + 3;  // 5 GiB and 3 bytes
  ASSERT_TRUE(SetFilePointerEx(big, end, nullptr, FILE_BEGIN));
  // Sets the length at the current file pointer without writing any data. The handle shares
  // nothing, so it is closed before the sizes are queried.
  ASSERT_TRUE(SetEndOfFile(big));
  CloseHandle(big);

  struct Case {
    std::string pattern;
    std::int64_t size;
  };
  // -1 means nothing was found, which keeps it apart from a size of 0, the answer for a folder.
  // The pattern d*.bin matches data.bin alone, so its result does not depend on the order of the
  // search.
  const Case cases[] = {
      {"data.bin", 12345},
      {dir.File("data.bin"), 12345},
      {"hidden.bin", 7},
      {"big.bin", 5368709123LL},
      {"folder", 0},
      {"d*.bin", 12345},
      {"missing.bin", -1},
      {"nofolder\\data.bin", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::FindFirstSize(c.pattern), c.size) << c.pattern;
}

TEST(Win32FileStream, WriteFlushSeekAndReadBack) {
  TempCurrentFolder dir;
  // Longer than the text written next, so old bytes left at the end would show in the size and in
  // the final read.
  WriteBytes("f.download", "old content that is longer");
  {
    auto out = FileStream::Open("f.download", FileStream::Mode::CreateExclusive);
    EXPECT_EQ(out->Size(), 0) << "create empties an existing file";
    out->Write("hello world", 11);
    EXPECT_EQ(out->Position(), 11);
    out->Flush();
    // Goes back to overwrite "world" in place. The size stays 11, because the write ends exactly
    // at the old end.
    out->Seek(6);
    out->Write("WORLD", 5);
    EXPECT_EQ(out->Size(), 11);
  }
  {
    // The writer above is closed by the end of its block; while open, it would refuse this one.
    // This mode keeps the content, so the end lies at 11 and one more byte makes 12.
    auto resume = FileStream::Open("f.download", FileStream::Mode::WriteExclusive);
    resume->SeekToEnd();
    EXPECT_EQ(resume->Position(), 11);
    resume->Write("!", 1);
  }
  auto in = FileStream::Open("f.download", FileStream::Mode::ReadShared);
  char buffer[64];
  std::size_t n = in->Read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n), "hello WORLD!");
  // Reaching the end is no error: the read returns 0 and the position stays at 12.
  EXPECT_EQ(in->Read(buffer, sizeof buffer), 0u) << "at the end";
  EXPECT_EQ(in->Position(), 12);
  in->Seek(6);
  n = in->Read(buffer, 5);
  EXPECT_EQ(std::string(buffer, n), "WORLD");
}

TEST(Win32FileStream, WritersAreExclusiveReadersShare) {
  TempCurrentFolder dir;
  const std::string path = dir.File("part.download");
  {
    auto writer = FileStream::Open(path, FileStream::Mode::CreateExclusive);
    // Each mode is tried while the writer is still open. Open reports failure by throwing, so
    // getting past the call is the failure of the test.
    for (auto mode :
         {FileStream::Mode::CreateExclusive, FileStream::Mode::WriteExclusive, FileStream::Mode::ReadShared}) {
      try {
        FileStream::Open(path, mode);
        ADD_FAILURE() << "a second opener of a file being written must fail";
      } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // The path appears in quotes, followed by a period and a space, and then the system's
        // reason, whose own final period has been removed.
        EXPECT_NE(message.find("\"" + path + "\". "), std::string::npos) << message;
        EXPECT_NE(message.back(), '.') << message;
      }
    }
  }
  // A reader does not deny another reader, nor a program that writes while sharing.
  HANDLE foreign = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  auto first = FileStream::Open(path, FileStream::Mode::ReadShared);
  // The foreign handle with write access stays open during both opens. Windows grants them only if
  // the readers share writing as well as reading.
  auto second = FileStream::Open(path, FileStream::Mode::ReadShared);
  EXPECT_EQ(second->Size(), 0);
  CloseHandle(foreign);
}

TEST(Win32FileStream, OpenFailuresNameThePathAndTheReason) {
  TempCurrentFolder dir;
  CreateDirectoryA("folder", nullptr);
  struct Case {
    std::string path;
    FileStream::Mode mode;
    const char* prefix;
  };
  // WriteExclusive needs an existing file and does not create one, so its message says open and
  // not create. A folder fails in both modes, each with the wording of that mode.
  const Case cases[] = {
      {dir.File("missing.bin"), FileStream::Mode::ReadShared, "Cannot open file"},
      {dir.File("missing.bin"), FileStream::Mode::WriteExclusive, "Cannot open file"},
      {dir.File("nofolder\\new.bin"), FileStream::Mode::CreateExclusive, "Cannot create file"},
      {dir.File("folder"), FileStream::Mode::CreateExclusive, "Cannot create file"},
      {dir.File("folder"), FileStream::Mode::ReadShared, "Cannot open file"},
  };
  for (const Case& c : cases) {
    try {
      FileStream::Open(c.path, c.mode);
      ADD_FAILURE() << c.path << " opened";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // rfind with start position 0 can match only at the beginning, so this is a test for the
      // prefix.
      EXPECT_EQ(message.rfind(std::string(c.prefix) + " \"" + c.path + "\". ", 0), 0u) << message;
      // The 5 counts the characters around the path: a space, two quotes, a period and a space.
      // Anything longer contains a reason.
      EXPECT_GT(message.size(), std::string(c.prefix).size() + c.path.size() + 5) << "a reason follows";
    }
  }
}

}  // namespace
