// The manifest reader on Windows: the system's XmlLite behind engine/Xml.h.
//
// XmlLite is a pull reader; a load walks it once and builds a small element tree
// of our own (names, attributes, element children), without recursion, so a
// deeply nested document cannot exhaust the stack. Names and values come back in
// the ANSI code page, as the rest of the program's 8-bit strings. Comments,
// processing instructions and text are not children. A DTD is refused (XmlLite's
// default), so no entity can expand.
//
// xmllite.dll is loaded from the system folder by its full path, never through the
// DLL search order (the downloader runs elevated in a folder it downloads into).
//
// The bytes reach the reader through a stream of our own that answers E_PENDING
// ("no more data yet") once it is exhausted, and the end of the input is judged
// from the tree built so far: a document element that was opened and closed.
// Besides being exact on Windows, this keeps Wine's XmlLite (the test runtime)
// from hanging or aborting on truncated input; two more guards below catch what
// Wine's reader does at the end of truncated input: the same node over and over,
// and an end tag it makes up for an element left open.
#include <windows.h>
#include <objbase.h>
#include <xmllite.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Xml.h"
#include "engine/XmlLimits.h"
#include "platform/Text.h"

namespace engine {
namespace {

using CreateXmlReaderFn = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

CreateXmlReaderFn xmlReaderFactory() {
  static const CreateXmlReaderFn factory = []() -> CreateXmlReaderFn {
    char system[MAX_PATH];
    UINT n = GetSystemDirectoryA(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    std::string path = std::string(system, n) + "\\xmllite.dll";
    HMODULE module = LoadLibraryA(path.c_str());  // kept for the life of the process
    if (module == nullptr) return nullptr;
    return reinterpret_cast<CreateXmlReaderFn>(reinterpret_cast<void*>(GetProcAddress(module, "CreateXmlReader")));
  }();
  return factory;
}

std::string toAnsi(const WCHAR* text, UINT length) {
  if (text == nullptr || length == 0) return std::string();
  int size = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), result.data(), size, nullptr, nullptr);
  return result;
}

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

// The input bytes as a COM stream; E_PENDING once everything was read. Lives on
// the stack of the load, longer than the reader that holds it.
class ByteStream final : public ISequentialStream {
 public:
  explicit ByteStream(const std::string& bytes) : bytes_(bytes) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISequentialStream) {
      *out = static_cast<ISequentialStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }

  HRESULT STDMETHODCALLTYPE Read(void* out, ULONG count, ULONG* read) override {
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - position_);
    if (n > 0) std::memcpy(out, bytes_.data() + position_, n);
    position_ += n;
    if (read != nullptr) *read = static_cast<ULONG>(n);
    return n == 0 && count > 0 ? E_PENDING : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }

 private:
  const std::string& bytes_;
  std::size_t position_ = 0;
  ULONG references_ = 1;
};

class LiteElement final : public XmlElement {
 public:
  std::string Name() const override { return name_; }
  int ChildCount() const override { return static_cast<int>(children_.size()); }
  const XmlElement* Child(int index) const override {
    if (index < 0 || index >= ChildCount()) return nullptr;
    return children_[static_cast<std::size_t>(index)];
  }
  const XmlElement* FindChild(const std::string& name) const override {
    for (const LiteElement* child : children_) {
      if (platform::SameTextAscii(child->name_, name)) return child;
    }
    return nullptr;
  }
  std::string Attribute(const std::string& name) const override {
    for (const auto& [key, value] : attributes_) {
      if (platform::SameTextAscii(key, name)) return value;
    }
    return std::string();
  }

  std::string name_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<LiteElement*> children_;  // owned by the document
};

class LiteDocument final : public XmlDocument {
 public:
  void LoadFromBytes(const std::string& bytes) override {
    elements_.clear();
    try {
      Parse(bytes);
    } catch (...) {
      elements_.clear();
      throw;
    }
  }

  const XmlElement* Root() const override { return elements_.empty() ? nullptr : &elements_.front(); }

 private:
  void Parse(const std::string& bytes) {
    if (bytes.empty()) throw XmlError("Invalid XML: no document element");
    CheckXmlDensity(bytes);
    CreateXmlReaderFn create = xmlReaderFactory();
    if (create == nullptr) throw XmlError("XmlLite is not available on this system");

    ByteStream stream(bytes);
    ComPtr<IXmlReader> reader;
    Check(create(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.out()), nullptr), nullptr);
    Check(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit), nullptr);
    Check(reader->SetProperty(XmlReaderProperty_MaxElementDepth, 0), nullptr);  // the tree is built without recursion
    Check(reader->SetInput(&stream), nullptr);
    struct DetachInput {
      IXmlReader* reader;
      ~DetachInput() { reader->SetInput(nullptr); }
    } detach{reader.get()};

    struct Open {
      LiteElement* element;
      UINT line, position;  // where its start tag was read
    };
    std::vector<Open> open;  // the elements whose end tag is still to come
    AttributeNames seen;
    bool ended = false;  // the document element is complete
    XmlNodeType type;
    XmlNodeType lastType = XmlNodeType_None;
    UINT lastLine = 0, lastPosition = 0;
    for (;;) {
      HRESULT hr = reader->Read(&type);
      if (hr == S_FALSE || hr == E_PENDING) break;  // the end of the input
      Check(hr, reader.get());
      UINT line = 0, position = 0;
      reader->GetLineNumber(&line);
      reader->GetLinePosition(&position);
      if (type == lastType && line == lastLine && position == lastPosition) {
        Fail("unexpected end of the input", reader.get());  // no progress: the reader went round
      }
      lastType = type;
      lastLine = line;
      lastPosition = position;
      switch (type) {
        case XmlNodeType_Element: {
          if (open.empty() && (ended || !elements_.empty())) Fail("more than one document element", reader.get());
          const bool empty = reader->IsEmptyElement() != FALSE;
          elements_.emplace_back();
          LiteElement* e = &elements_.back();
          e->name_ = QualifiedName(reader.get());
          for (hr = reader->MoveToFirstAttribute(); hr == S_OK; hr = reader->MoveToNextAttribute()) {
            e->attributes_.emplace_back(QualifiedName(reader.get()), Value(reader.get()));
          }
          Check(hr, reader.get());
          if (e->attributes_.size() > 1) {
            seen.Clear();
            for (const auto& attribute : e->attributes_) {
              if (seen.Repeated(attribute.first)) Fail("attribute given twice in element " + e->name_, reader.get());
            }
          }
          if (!open.empty()) open.back().element->children_.push_back(e);
          if (empty) {
            if (open.empty()) ended = true;
          } else {
            open.push_back({e, line, position});
          }
          break;
        }
        case XmlNodeType_EndElement:
          if (open.empty()) Fail("end tag without a start tag", reader.get());
          // An end tag is always read after its start tag; one reported where the
          // start tag stood was made up for an element left open.
          if (open.back().line == line && open.back().position == position) {
            Fail("the element " + open.back().element->name_ + " is not closed", reader.get());
          }
          open.pop_back();
          if (open.empty()) ended = true;
          break;
        case XmlNodeType_Text:
        case XmlNodeType_CDATA:
          if (open.empty()) Fail("text outside the document element", reader.get());
          break;
        default:  // whitespace, comments, processing instructions, the declaration
          break;
      }
    }
    if (elements_.empty()) Fail("no document element", reader.get());
    if (!open.empty()) Fail("the element " + open.back().element->name_ + " is not closed", reader.get());
  }

  static std::string QualifiedName(IXmlReader* reader) {
    const WCHAR* name = nullptr;
    UINT length = 0;
    Check(reader->GetQualifiedName(&name, &length), reader);
    return toAnsi(name, length);
  }

  static std::string Value(IXmlReader* reader) {
    const WCHAR* value = nullptr;
    UINT length = 0;
    Check(reader->GetValue(&value, &length), reader);
    return toAnsi(value, length);
  }

  static void Check(HRESULT hr, IXmlReader* reader) {
    if (SUCCEEDED(hr)) return;
    std::string code = Number(static_cast<std::uint32_t>(hr), 16);
    for (char& c : code) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    Fail("error 0x" + code, reader);
  }

  [[noreturn]] static void Fail(const std::string& what, IXmlReader* reader) {
    std::string message = "Invalid XML: " + what;
    UINT line = 0, position = 0;
    if (reader != nullptr && SUCCEEDED(reader->GetLineNumber(&line)) && SUCCEEDED(reader->GetLinePosition(&position))) {
      message += " at line " + Number(line) + ", position " + Number(position);
    }
    throw XmlError(message);
  }

  static std::string Number(std::uint32_t value, int base = 10) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    return std::string(digits, end);
  }

  std::deque<LiteElement> elements_;  // [0] is the document element
};

}  // namespace

std::unique_ptr<XmlDocument> CreateXmlDocument() { return std::make_unique<LiteDocument>(); }

}  // namespace engine
