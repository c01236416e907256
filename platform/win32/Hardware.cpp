// The machine survey on Windows: video controllers through the WMI scripting
// objects (COM automation, late bound through IDispatch), memory through
// GlobalMemoryStatusEx, and the 64-bit check through IsWow64Process looked up in
// kernel32.dll.
//
// Automation errors that carry a description (DISP_E_EXCEPTION) are raised as
// OleError; any other failing COM call as HardwareQueryError("EOleSysError", the
// system's text for its code); a Name that is not text as
// HardwareQueryError("EVariantTypeCastError", ...).
#include "platform/win32/WinApi.h"

#include <objbase.h>
#include <oleauto.h>

#include "platform/Hardware.h"

#include <cstring>
#include <utility>
#include <vector>

namespace platform {
namespace {

// The 8-bit ANSI form of a wide string.
std::string toAnsi(const wchar_t* text, int length) {
  if (text == nullptr || length <= 0) return std::string();
  int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), size, nullptr, nullptr);
  return result;
}

std::string bstrToAnsi(BSTR text) {
  return text == nullptr ? std::string() : toAnsi(text, static_cast<int>(SysStringLen(text)));
}

[[noreturn]] void raiseSysError(HRESULT hr) {
  throw HardwareQueryError("EOleSysError", win32::SystemErrorText(static_cast<DWORD>(hr)));
}

void check(HRESULT hr) {
  if (FAILED(hr)) raiseSysError(hr);
}

// RAII for COM interface pointers and VARIANTs.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  VARIANT* out() {
    VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {
    if (b_ == nullptr) raiseSysError(E_OUTOFMEMORY);
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// One late-bound call (method or property get) on an automation object. The
// arguments are given in their natural order.
void invokeId(IDispatch* object, DISPID id, WORD kind, std::vector<VARIANT>& args, VARIANT* result) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // IDispatch wants them last to first
  DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  UINT badArg = 0;
  HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, &info, &badArg);
  if (hr == DISP_E_EXCEPTION) {
    if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
    std::string description = bstrToAnsi(info.bstrDescription);
    std::uint32_t code = info.scode != 0 ? static_cast<std::uint32_t>(info.scode) : info.wCode;
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    throw OleError(description, code);
  }
  check(hr);
}

void invoke(IDispatch* object, const wchar_t* name, WORD kind, std::vector<VARIANT>& args, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  check(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
  invokeId(object, id, kind, args, result);
}

VARIANT stringArg(const Bstr& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text.get();  // borrowed: the Bstr outlives the call
  return v;
}

VARIANT intArg(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// The object held by an automation result.
IDispatch* dispatchOf(VARIANT* v) {
  if (v->vt != VT_DISPATCH || v->pdispVal == nullptr) raiseSysError(E_NOINTERFACE);
  return v->pdispVal;
}

std::string variantText(VARIANT* v) {
  if (v->vt == VT_BSTR) return bstrToAnsi(v->bstrVal);
  Variant text;
  if (FAILED(VariantChangeType(text.get(), v, 0, VT_BSTR))) {
    throw HardwareQueryError("EVariantTypeCastError", "Could not convert variant into type (String)");
  }
  return bstrToAnsi(text.get()->bstrVal);
}

std::vector<std::string> queryVideoControllers() {
  CLSID clsid;
  check(CLSIDFromProgID(L"WbemScripting.SWbemLocator", &clsid));
  ComPtr<IDispatch> locator;
  check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                         reinterpret_cast<void**>(locator.out())));

  Bstr server(L"localhost"), nameSpace(L"root\\CIMV2"), empty(L"");
  std::vector<VARIANT> connectArgs = {stringArg(server), stringArg(nameSpace), stringArg(empty), stringArg(empty)};
  Variant service;
  invoke(locator.get(), L"ConnectServer", DISPATCH_METHOD, connectArgs, service.get());

  Bstr query(L"SELECT Name,PNPDeviceID  FROM Win32_VideoController"), language(L"WQL");
  std::vector<VARIANT> queryArgs = {stringArg(query), stringArg(language), intArg(32)};  // forward-only
  Variant items;
  invoke(dispatchOf(service.get()), L"ExecQuery", DISPATCH_METHOD, queryArgs, items.get());

  // The collection's standard OLE enumerator of variants (_NewEnum).
  Variant enumVariant;
  std::vector<VARIANT> noArgs;
  invokeId(dispatchOf(items.get()), DISPID_NEWENUM, DISPATCH_METHOD | DISPATCH_PROPERTYGET, noArgs, enumVariant.get());
  VARIANT* e = enumVariant.get();
  IUnknown* unknown = e->vt == VT_UNKNOWN ? e->punkVal : e->vt == VT_DISPATCH ? e->pdispVal : nullptr;
  if (unknown == nullptr) raiseSysError(E_NOINTERFACE);
  ComPtr<IEnumVARIANT> enumerator;
  check(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(enumerator.out())));

  std::vector<std::string> names;
  for (;;) {
    Variant item;
    ULONG fetched = 0;
    check(enumerator->Next(1, item.get(), &fetched));
    if (fetched == 0) break;
    Variant name;
    // Read as automation clients read a property: method or property get.
    invoke(dispatchOf(item.get()), L"Name", DISPATCH_METHOD | DISPATCH_PROPERTYGET, noArgs, name.get());
    names.push_back(variantText(name.get()));
  }
  return names;
}

}  // namespace

std::vector<std::string> VideoControllerNames() {
  // COM for this thread (apartment model) around the query, paired with one
  // uninitialisation; the initialisation's own result is not looked at.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct Uninitialise {
    HRESULT hr;
    ~Uninitialise() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } uninitialise{com};
  return queryVideoControllers();
}

std::uint64_t TotalPhysicalMemoryBytes() {
  MEMORYSTATUSEX status;
  static_assert(sizeof status == 64, "the extended memory-status record is 64 bytes");
  std::memset(&status, 0, sizeof status);
  status.dwLength = sizeof status;
  GlobalMemoryStatusEx(&status);  // on failure the record stays zero: 0 bytes
  return status.ullTotalPhys;
}

std::optional<bool> IsOperatingSystem64Bit() {
#ifdef _WIN64
  return true;  // a 64-bit program runs only on a 64-bit Windows
#else
  // A 32-bit program on 64-bit Windows runs under the WOW64 layer. Windows
  // without IsWow64Process is an old 32-bit one.
  HMODULE kernel = LoadLibraryA("kernel32.dll");
  if (kernel == nullptr) return std::nullopt;
  bool answer = false;
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  if (isWow64 != nullptr) {
    BOOL wow = FALSE;
    isWow64(GetCurrentProcess(), &wow);
    answer = wow != FALSE;
  }
  FreeLibrary(kernel);
  return answer;
#endif
}

}  // namespace platform
