// The handle-based game folder on Win32: every operation on plain entries, a
// reparse point (symbolic link) refused where a file or folder is expected,
// folders on the way held against renames, and the exclusive lock.
#include "tests/win32/Win32TestSupport.h"

#include "platform/GameFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using platform::BelowError;
using platform::GameFolder;
using win32_test::TempCurrentFolder;
using win32_test::WriteBytes;

// Reads by path, independent of GameFolder. It shares reading, writing and deleting, so handles
// held elsewhere with such access do not block it. A file that cannot be opened gives a marker
// text, which no expected content equals.
std::string ReadBytes(const std::string& path) {
  std::string content;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  CloseHandle(h);
  return content;
}

// Looks at the entry itself and does not follow a symbolic link, so a link counts as existing even
// when its target is gone.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(Win32GameFolder, EveryOperationWorksOnPlainEntries) {
  TempCurrentFolder dir;
  auto folder = GameFolder::Open(dir.Path());
  ASSERT_TRUE(folder->MakeFolders("a\\b"));
  ASSERT_TRUE(folder->CreateFile("a/b/one", "1"));
  // Creating does not overwrite: the read below still finds "1" and not "again".
  EXPECT_EQ(folder->CreateFile("a/b/one", "again").Error, BelowError::Exists);
  std::string content;
  ASSERT_TRUE(folder->ReadFile("a\\b\\one", content));
  EXPECT_EQ(content, "1");
  EXPECT_EQ(folder->KindOf("a/b/one"), GameFolder::Kind::File);
  EXPECT_EQ(folder->KindOf("a/b"), GameFolder::Kind::Folder);
  EXPECT_EQ(folder->KindOf("a/none"), GameFolder::Kind::Missing);
  ASSERT_TRUE(folder->StampOf("a/b/one").has_value());
  EXPECT_EQ(folder->StampOf("a/b/one")->Size, 1);
  // The stamp taken through the folder handle has to equal the one taken by path, so that stamps
  // from both can be compared with each other.
  EXPECT_EQ(folder->StampOf("a/b/one")->WriteTime, platform::StampOf(dir.File("a\\b\\one"))->WriteTime);

  // Puts a file where the replacement's temporary name lies. The leftover must not make
  // ReplaceFile fail, and it must be gone afterwards.
  WriteBytes(dir.File("a\\b\\one.tmp"), "left by a crash");
  ASSERT_TRUE(folder->ReplaceFile("a/b/one", "22"));
  EXPECT_EQ(ReadBytes(dir.File("a\\b\\one")), "22");
  EXPECT_FALSE(Exists(dir.File("a\\b\\one.tmp")));
  EXPECT_TRUE(folder->MarkExecutable("a/b/one"));

  ASSERT_TRUE(folder->CreateFile("new", "n"));
  // Nothing has created c or d yet, so Rename has to make the folders on the way to the target.
  ASSERT_TRUE(folder->Rename("new", "c/d/one"));
  EXPECT_EQ(ReadBytes(dir.File("c\\d\\one")), "n");
  ASSERT_TRUE(folder->CreateFile("new", "m"));
  // The second rename finds its target already there and replaces it, unlike platform::RenameFile,
  // which refuses.
  ASSERT_TRUE(folder->Rename("new", "c/d/one"));  // replaced
  EXPECT_EQ(ReadBytes(dir.File("c\\d\\one")), "m");

  ASSERT_TRUE(folder->Remove("c/d/one"));
  EXPECT_EQ(folder->Remove("c/d/one").Error, BelowError::Missing);
  {
    // CreateFile makes the missing folders t and t/u as well.
    ASSERT_TRUE(folder->CreateFile("t/u/v", "x"));
    const platform::BelowResult plain = folder->RemoveTree("t");
    ASSERT_TRUE(plain) << plain.Message;
  }
  // Windows refuses to delete a read-only file as it stands, so RemoveTree has to deal with the
  // attribute itself.
  SetFileAttributesA(dir.File("a\\b\\one").c_str(), FILE_ATTRIBUTE_READONLY);
  const platform::BelowResult tree = folder->RemoveTree("a");
  ASSERT_TRUE(tree) << tree.Message;
  EXPECT_FALSE(Exists(dir.File("a")));
  EXPECT_EQ(folder->RemoveTree("a").Error, BelowError::Missing);
  // Names that are empty, rooted, on a drive or lead out of the folder are rejected with Failed,
  // not Missing. In a\..\..\x the first step back cancels a and the second leaves the folder.
  for (const char* bad : {"", "..\\x", "a\\..\\..\\x", "\\x", "C:\\x"}) {
    EXPECT_EQ(folder->Remove(bad).Error, BelowError::Failed) << bad;
  }
}

TEST(Win32GameFolder, SecondLockIsBusyUntilTheFirstGoes) {
  TempCurrentFolder dir;
  auto folder = GameFolder::Open(dir.Path());
  // A second object in the same process is enough for the conflict, so the lock belongs to the
  // object that holds it and not to the process.
  auto other = GameFolder::Open(dir.Path());
  platform::BelowResult first, second;
  auto lock = folder->TryLock(".lock", first);
  ASSERT_TRUE(lock) << first.Message;
  EXPECT_FALSE(other->TryLock(".lock", second));
  EXPECT_EQ(second.Error, BelowError::Busy) << second.Message;
  // Dropping the object releases the lock, and the same name can then be locked through the other
  // folder.
  lock.reset();
  EXPECT_TRUE(other->TryLock(".lock", second)) << second.Message;
}

TEST(Win32GameFolder, LinksAreRefusedAndNamed) {
  TempCurrentFolder dir;
  testsupport::TempDir outside;
  const std::string victim = outside.Path() + "\\victim.txt";
  WriteBytes(victim, "outside");
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Two links are made, one to a folder and one to a file. If either fails, for example for want
  // of the privilege, the test is skipped.
  if (!CreateSymbolicLinkA(dir.File("sub").c_str(), outside.Path().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) ||
      !CreateSymbolicLinkA(dir.File("go").c_str(), victim.c_str(), unprivileged)) {
    GTEST_SKIP() << "this system makes no symbolic links here (error " << GetLastError() << ")";
  }
  const DWORD attributes = GetFileAttributesA(dir.File("sub").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Wine 8 makes a plain Unix symbolic link, follows it and never reports a
    // reparse point: there is nothing to refuse by the system's own account.
    GTEST_SKIP() << "this system does not report its symbolic links as reparse points";
  }
  auto folder = GameFolder::Open(dir.Path());
  // Source of both rename cases. It has to survive the first refused rename, or the second would
  // fail for another reason than the link.
  ASSERT_TRUE(folder->CreateFile("file", "mine"));
  // The last field is the part of the path that is the link, not the whole path: for
  // sub/victim.txt the message has to name sub. The calls run one after another in the loop below
  // and share the same folder.
  struct Case {
    const char* name;
    std::function<platform::BelowResult()> run;
    const char* named;
  } cases[] = {
      {"read through a linked folder",
       [&] {
         std::string c;
         return folder->ReadFile("sub/victim.txt", c);
       },
       "sub"},
      {"read a linked file",
       [&] {
         std::string c;
         return folder->ReadFile("go", c);
       },
       "go"},
      {"create in a linked folder", [&] { return folder->CreateFile("sub/new", "x"); }, "sub"},
      {"replace a linked file", [&] { return folder->ReplaceFile("go", "x"); }, "go"},
      {"rename over a link", [&] { return folder->Rename("file", "go"); }, "go"},
      {"rename into a linked folder", [&] { return folder->Rename("file", "sub/victim.txt"); }, "sub"},
      {"remove a linked file", [&] { return folder->Remove("go"); }, "go"},
      {"remove through a linked folder", [&] { return folder->Remove("sub/victim.txt"); }, "sub"},
      {"executable of a linked file", [&] { return folder->MarkExecutable("go"); }, "go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::BelowResult r = c.run();
    EXPECT_EQ(r.Error, BelowError::Link) << r.Message;
    // The closing quote belongs to the search text, so a message that names sub\victim.txt does
    // not pass for sub.
    EXPECT_NE(r.Message.find(folder->FullPath(c.named) + "\""), std::string::npos) << r.Message;
  }
  // The tree delete takes the links themselves, never what they point to.
  ASSERT_TRUE(folder->RemoveTree("sub"));
  // Checked after all operations, so it covers the refused replace and remove as well as the tree
  // delete.
  EXPECT_EQ(ReadBytes(victim), "outside");
  EXPECT_FALSE(Exists(dir.File("sub")));
}

}  // namespace
