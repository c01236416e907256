// The manifest reader on Linux: pugixml behind engine/Xml.h.
//
// A load builds, next to pugixml's tree, one small wrapper per element that
// holds the element's element children in a vector, so that Child(index) is a
// constant-time lookup (a manifest is walked by index). The wrappers live in one
// flat container of the document and are built without recursion, so a hostile,
// deeply nested document cannot exhaust the stack.
// Comments, processing instructions and text are not children.
//
// pugixml is lenient where XML is not; a load also rejects what pugixml lets
// through but is not well-formed: no or several document elements, text beside
// the document element, and an attribute given twice in one element. Before
// the parse, engine/XmlLimits.h bounds the elements and attributes by the
// input's size, and so the memory a hostile document can take.
#include <pugixml.hpp>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/Xml.h"
#include "engine/XmlLimits.h"
#include "platform/Text.h"

namespace engine {
namespace {

class PugiElement final : public XmlElement {
 public:
  explicit PugiElement(pugi::xml_node node) : node_(node) {}

  std::string Name() const override { return node_.name(); }
  int ChildCount() const override { return static_cast<int>(children_.size()); }
  const XmlElement* Child(int index) const override {
    if (index < 0 || index >= ChildCount()) return nullptr;
    return children_[static_cast<std::size_t>(index)];
  }
  const XmlElement* FindChild(const std::string& name) const override {
    for (const PugiElement* child : children_) {
      if (platform::SameTextAscii(child->node_.name(), name)) return child;
    }
    return nullptr;
  }
  std::string Attribute(const std::string& name) const override {
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
      if (platform::SameTextAscii(a.name(), name)) return a.value();
    }
    return std::string();
  }

  pugi::xml_node node_;
  std::vector<PugiElement*> children_;  // owned by the document
};

bool AttributesUnique(pugi::xml_node node, AttributeNames& seen) {
  pugi::xml_attribute first = node.first_attribute();
  if (!first || !first.next_attribute()) return true;
  seen.Clear();
  for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
    if (seen.Repeated(a.name())) return false;
  }
  return true;
}

// As a fragment, so that text beside the document element is kept and can be
// refused; the one-document-element rule is checked after the parse.
constexpr unsigned int kParseOptions = pugi::parse_default | pugi::parse_fragment;

class PugiDocument final : public XmlDocument {
 public:
  void LoadFromBytes(const std::string& bytes) override {
    Clear();
    CheckXmlDensity(bytes);
    pugi::xml_parse_result result = doc_.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
    if (!result) Fail(std::string("Invalid XML: ") + result.description());
    pugi::xml_node top;
    for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element) {
        if (top) Fail("Invalid XML: more than one document element");
        top = n;
      } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        Fail("Invalid XML: text outside the document element");
      }
    }
    if (!top) Fail("Invalid XML: no document element");

    elements_.emplace_back(top);
    std::vector<PugiElement*> pending{&elements_.back()};
    AttributeNames seen;
    while (!pending.empty()) {
      PugiElement* e = pending.back();
      pending.pop_back();
      if (!AttributesUnique(e->node_, seen)) {
        Fail(std::string("Invalid XML: attribute given twice in element ") + e->node_.name());
      }
      for (pugi::xml_node c = e->node_.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        elements_.emplace_back(c);
        e->children_.push_back(&elements_.back());
        pending.push_back(&elements_.back());
      }
    }
  }

  const XmlElement* Root() const override { return elements_.empty() ? nullptr : &elements_.front(); }

 private:
  void Clear() {
    elements_.clear();
    doc_.reset();
  }
  [[noreturn]] void Fail(const std::string& message) {
    Clear();
    throw XmlError(message);
  }

  pugi::xml_document doc_;
  std::deque<PugiElement> elements_;  // [0] is the document element
};

}  // namespace

std::unique_ptr<XmlDocument> CreateXmlDocument() { return std::make_unique<PugiDocument>(); }

}  // namespace engine
