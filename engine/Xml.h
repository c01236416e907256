// The narrow XML interface the engine reads a manifest through. Linux puts
// pugixml behind it; the Windows build the system's XmlLite. Element and
// attribute values come back as the reader reports them (8-bit strings).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace engine {

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class XmlElement {
 public:
  virtual ~XmlElement() = default;
  virtual std::string Name() const = 0;
  virtual int ChildCount() const = 0;  // element children only
  virtual const XmlElement* Child(int index) const = 0;
  // First element child with this name, matched without regard to case; nullptr when none.
  virtual const XmlElement* FindChild(const std::string& name) const = 0;
  // Attribute value by name, matched without regard to case; "" when absent.
  virtual std::string Attribute(const std::string& name) const = 0;
};

class XmlDocument {
 public:
  virtual ~XmlDocument() = default;
  // Replaces the content. Raises XmlError on bytes that are not well-formed XML
  // (an empty input included), and on a document with more elements or
  // attributes than its size allows (engine/XmlLimits.h), which bounds the
  // memory of the tree.
  virtual void LoadFromBytes(const std::string& bytes) = 0;
  // nullptr before a successful load.
  virtual const XmlElement* Root() const = 0;
};

std::unique_ptr<XmlDocument> CreateXmlDocument();

}  // namespace engine
