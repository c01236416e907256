// The XmlLite reader behind engine/Xml.h: what only the Windows build has to
// get right (the shared reader tests are in tests/engine). Truncated input must
// fail rather than hang or pass, text arrives in the ANSI code page, and the DLL
// comes from the system folder.
#include "tests/win32/Win32TestSupport.h"

#include "engine/Xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using engine::CreateXmlDocument;
using engine::XmlError;

TEST(Win32XmlLite, TruncatedInputFails) {
  const char* cases[] = {
      "<a>",
      "<a><b></b>",
      "<a>text",
      "<a><b/>text",
      "<a x='1'",
      "<a><!-- open comment",
      "<a></a",
      "<?xml version='1.0'?>",
      "<?xml version='1.0' encoding='UTF-8'?>\r\n<Manifest><files><file name='a.pak' size='1'/>",
  };
  for (const char* bytes : cases) {
    auto doc = CreateXmlDocument();
    EXPECT_THROW(doc->LoadFromBytes(bytes), XmlError) << bytes;
    EXPECT_EQ(doc->Root(), nullptr) << bytes;
  }
}

TEST(Win32XmlLite, CompleteDocumentsWithTrailingMatterLoad) {
  const char* cases[] = {
      "<a/>", "<a></a>", "<a/>\r\n  \r\n", "<a></a><!-- after -->", "<a><b>text</b></a>\n<?pi after?>",
  };
  for (const char* bytes : cases) {
    auto doc = CreateXmlDocument();
    ASSERT_NO_THROW(doc->LoadFromBytes(bytes)) << bytes;
    ASSERT_NE(doc->Root(), nullptr) << bytes;
    EXPECT_EQ(doc->Root()->Name(), "a");
  }
}

// The expected 8-bit form of a text in this system's ANSI code page.
std::string Ansi(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.pop_back();  // the terminating zero
  return result;
}

TEST(Win32XmlLite, TextComesBackInTheAnsiCodePage) {
  auto doc = CreateXmlDocument();
  // UTF-8 (the default): "café.pak" and "Grüße".
  doc->LoadFromBytes(
      "<m><f name=\"caf\xC3\xA9.pak\">Gr\xC3\xBC\xC3\x9F"
      "e</f></m>");
  EXPECT_EQ(doc->Root()->Child(0)->Attribute("NAME"), Ansi(L"caf\u00e9.pak"));

  // UTF-16 with its byte-order mark.
  const wchar_t wide[] = L"<m><f name=\"\u00e9\"/></m>";
  std::string utf16("\xFF\xFE", 2);
  utf16.append(reinterpret_cast<const char*>(wide), (sizeof wide) - sizeof(wchar_t));
  doc->LoadFromBytes(utf16);
  ASSERT_NE(doc->Root(), nullptr);
  EXPECT_EQ(doc->Root()->Child(0)->Attribute("name"), Ansi(L"\u00e9"));
}

TEST(Win32XmlLite, ADocumentTypeDeclarationIsRefused) {
  auto doc = CreateXmlDocument();
  EXPECT_THROW(doc->LoadFromBytes("<!DOCTYPE m [<!ENTITY e \"x\">]><m a=\"&e;\"/>"), XmlError);
}

TEST(Win32XmlLite, TheReaderComesFromTheSystemFolder) {
  CreateXmlDocument()->LoadFromBytes("<a/>");
  HMODULE module = GetModuleHandleA("xmllite.dll");
  ASSERT_NE(module, nullptr);
  char path[MAX_PATH], system[MAX_PATH];
  DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  UINT s = GetSystemDirectoryA(system, MAX_PATH);
  EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, static_cast<int>(s), system, static_cast<int>(s)),
            CSTR_EQUAL)
      << std::string(path, n);
}

}  // namespace
