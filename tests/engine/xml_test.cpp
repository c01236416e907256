// The manifest reader behind engine/Xml.h.
#include "engine/Xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using engine::CreateXmlDocument;
using engine::XmlError;

TEST(Xml, RejectsWhatIsNotWellFormed) {
  const char* cases[] = {
      "",                         // empty input
      "   \r\n",                  // only blanks
      "<a>",                      // unclosed
      "<a></b>",                  // mismatched
      "<a/><b/>",                 // two document elements
      "text<a/>",                 // text beside the document element
      "<a/>junk",                 // ditto, after it
      "<a x='1' x='2'/>",         // attribute twice
      "<a b=1/>",                 // unquoted attribute
      "<?xml version='1.0'?>",    // no document element
      "<!-- only a comment -->",  // ditto
      "\x89PNG\r\n\x1a\n",        // not text at all
  };
  for (const char* bytes : cases) {
    auto doc = CreateXmlDocument();
    EXPECT_THROW(doc->LoadFromBytes(bytes), XmlError) << bytes;
    EXPECT_EQ(doc->Root(), nullptr) << bytes;
  }
}

TEST(Xml, ElementChildrenOnlyWithNamesAndAttributesAsWritten) {
  auto doc = CreateXmlDocument();
  doc->LoadFromBytes(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- published -->\n"
      "<Manifest>\n"
      "  text <servers/> more text\n"
      "  <!-- c --><?pi x?>\n"
      "  <Packages><file FILE=\"a.pak\" Size=\"12\"/><FILE file=\"b\"/></Packages>\n"
      "  <packages/>\n"
      "</Manifest>");
  const engine::XmlElement* root = doc->Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name(), "Manifest");
  ASSERT_EQ(root->ChildCount(), 3);
  EXPECT_EQ(root->Child(0)->Name(), "servers");
  EXPECT_EQ(root->Child(3), nullptr);
  EXPECT_EQ(root->Child(-1), nullptr);

  // Case-insensitive lookup gives the first match in document order.
  const engine::XmlElement* packages = root->FindChild("PACKAGES");
  ASSERT_NE(packages, nullptr);
  EXPECT_EQ(packages, root->Child(1));
  EXPECT_EQ(root->FindChild("nothing"), nullptr);
  EXPECT_EQ(root->FindChild("server"), nullptr) << "whole names only";

  ASSERT_EQ(packages->ChildCount(), 2);
  const engine::XmlElement* file = packages->Child(0);
  EXPECT_EQ(file->Name(), "file");
  EXPECT_EQ(packages->Child(1)->Name(), "FILE");
  EXPECT_EQ(file->Attribute("file"), "a.pak");
  EXPECT_EQ(file->Attribute("size"), "12");
  EXPECT_EQ(file->Attribute("SIZE"), "12");
  EXPECT_EQ(file->Attribute("sha1"), "");
  EXPECT_EQ(file->Attribute("fil"), "");
}

TEST(Xml, ValuesComeBackDecodedAndALoadReplacesTheContent) {
  auto doc = CreateXmlDocument();
  doc->LoadFromBytes("<a><b v=\"x &amp; y&#65;\\dir\\f.pak\"/></a>");
  EXPECT_EQ(doc->Root()->Child(0)->Attribute("v"), "x & yA\\dir\\f.pak");

  doc->LoadFromBytes("<other/>");
  EXPECT_EQ(doc->Root()->Name(), "other");
  EXPECT_EQ(doc->Root()->ChildCount(), 0);

  EXPECT_THROW(doc->LoadFromBytes("<broken"), XmlError);
  EXPECT_EQ(doc->Root(), nullptr) << "a failed load leaves no old content behind";
}

TEST(Xml, DeeplyNestedDocumentDoesNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  // Names as long as a manifest's: a document of bare "<e>" tags holds more
  // elements than its size allows (see the next test).
  std::string bytes;
  bytes.reserve(kDepth * 40);
  for (int i = 0; i < kDepth; ++i) bytes += "<nested-element-x>";
  for (int i = 0; i < kDepth; ++i) bytes += "</nested-element-x>";
  auto doc = CreateXmlDocument();
  doc->LoadFromBytes(bytes);
  const engine::XmlElement* e = doc->Root();
  int depth = 1;
  while (e->ChildCount() == 1) {
    e = e->Child(0);
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
}

// What a document costs follows its bytes: the attributes of one element are
// checked for a repeat in linear time (80,000 of them once took half a
// minute), and a document of tiny elements is refused before a tree many
// times its size is built. A manifest as the publisher writes it loads.
TEST(Xml, CountsOfElementsAndAttributesAreBoundedByTheInputSize) {
  // (Inside a document element: Wine's XmlLite cannot end the input on a
  // document element that closes itself after attributes.)
  std::string many = "<r><a";
  for (int i = 0; i < 80000; ++i) many += " a" + std::to_string(i) + "=\"" + std::to_string(i % 7) + "\"";
  auto doc = CreateXmlDocument();
  doc->LoadFromBytes(many + "/></r>");
  ASSERT_NE(doc->Root(), nullptr);
  EXPECT_EQ(doc->Root()->Child(0)->Attribute("a79999"), "3");  // 79999 % 7
  EXPECT_THROW(doc->LoadFromBytes(many + " a40000=\"\"/></r>"), XmlError) << "a repeat among many is found";

  std::string tiny = "<r>";
  while (tiny.size() < (2u << 20)) tiny += "<a/>";
  tiny += "</r>";
  try {
    doc->LoadFromBytes(tiny);
    ADD_FAILURE() << "2 MiB of empty elements were loaded";
  } catch (const XmlError& e) {
    EXPECT_NE(std::string(e.what()).find("more than a manifest of that size holds"), std::string::npos) << e.what();
  }
  EXPECT_EQ(doc->Root(), nullptr);

  std::string crowded = "<r>";
  while (crowded.size() < (1u << 20)) crowded += "<a b='' c='' d='' e=''/>";  // 6 bytes an attribute
  EXPECT_THROW(doc->LoadFromBytes(crowded + "</r>"), XmlError);

  std::string manifest = "<distribution version=\"1\"><packages>";
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "Velmoran/Content/Paks/f" + std::to_string(i) + ".pak";
    manifest += "<file file=\"" + name + "\" size=\"1\"><part file=\"" + name + "\" size=\"1\" sha1=\"" +
                std::string(40, 'a') + "\" sha256=\"" + std::string(64, 'b') + "\"/></file>";
  }
  manifest += "</packages></distribution>";
  doc->LoadFromBytes(manifest);
  EXPECT_EQ(doc->Root()->FindChild("packages")->ChildCount(), 20000);
}

}  // namespace
