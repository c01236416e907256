// What a manifest's XML may cost a reader, checked on the bytes before either
// reader (pugixml, XmlLite) builds its tree.
//
// A reader's tree costs a fixed amount per element and per attribute, however
// short they are written: "<a/>" is 4 bytes of input and some 130 bytes of
// pugixml's tree. So the count of both is bounded by the input's size: at most
// one element per kBytesPerElement bytes and one attribute per
// kBytesPerAttribute bytes, beyond a fixed allowance for small documents. A
// real manifest uses a fraction of that (an entry with its part is some 200
// bytes for 2 elements and 6 attributes). With it a load's peak memory stays
// under twelve times the manifest's size (its own bytes included) plus 2 MiB:
// the worst document within the limits (32 MiB of elements and attributes at
// both limits) took 9.0 times its size with pugixml (303 MB) and 11.3 times
// with Windows' XmlLite under Wine (378 MB, Wine's own 29 MB included); a
// publisher's manifest of 32 MiB took 4.1 times; 32 MiB of "<a/>" is refused
// before any tree is built.
//
// The count is an upper bound taken without parsing: every "<" that opens a
// name counts as an element, every "=" followed by a quote as an attribute.
// Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_set>

namespace engine {

inline constexpr std::size_t kBytesPerElement = 32;
inline constexpr std::size_t kBytesPerAttribute = 12;
inline constexpr std::size_t kElementAllowance = 4096;
inline constexpr std::size_t kAttributeAllowance = 16384;

// Raises XmlError ("Invalid XML: ...") when the bytes hold more elements or
// attributes than their size allows.
void CheckXmlDensity(std::string_view bytes);

// The readers' check that no attribute of one element is given twice: true
// when name was seen before. Linear in the element's attributes (a set, not a
// comparison of every pair); the names must outlive the call's set.
class AttributeNames {
 public:
  bool Repeated(std::string_view name) { return !names_.insert(name).second; }
  void Clear() { names_.clear(); }

 private:
  std::unordered_set<std::string_view> names_;
};

}  // namespace engine
