#include "ondrel/client.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/automation_host.h"
#include "platform/registry.h"

namespace ondrel {

namespace {

using platform::ClientChannel;
using platform::MessageReader;
using platform::MessageWriter;

thread_local std::optional<ErrorInfo> t_errorInfo;

void SetErrorInfo(ErrorInfo info) {
  t_errorInfo = std::move(info);
}

ErrorInfo HostError(HResult status) {
  return ErrorInfo{status, platform::kHostSource, platform::HostErrorDescription(status), 0, {}};
}

std::mutex g_packageMutex;
std::vector<std::string>& PackageRegistries() {
  static std::vector<std::string> paths;
  return paths;
}

// After $ONDREL_REGISTRY and the user's registry: the registry beside the running program when it is
// installed in a prefix (<prefix>/bin/program, <prefix>/share/ondrel/registry), the registries of the
// packages the program was built against, then the usual prefixes.
std::vector<std::string> DefaultRegistries() {
  std::vector<std::string> out;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    out.push_back(dir + "/../share/ondrel/registry");
  }
  {
    std::lock_guard<std::mutex> lock(g_packageMutex);
    out.insert(out.end(), PackageRegistries().begin(), PackageRegistries().end());
  }
  out.push_back("/usr/local/share/ondrel/registry");
  out.push_back("/usr/share/ondrel/registry");
  return out;
}

// Values that come back from the server, converted to what the early-bound signature promises.
HResult FromVariant(const Variant& v, int16_t* out) {
  Variant c;
  HResult h = platform::CoerceValue(v, platform::VarType::I2, &c);
  if (h == hr::kOk) *out = c.AsI2();
  return h;
}
HResult FromVariant(const Variant& v, int32_t* out) {
  Variant c;
  HResult h = platform::CoerceValue(v, platform::VarType::I4, &c);
  if (h == hr::kOk) *out = c.AsI4();
  return h;
}
HResult FromVariant(const Variant& v, std::string* out) {
  if (v.kind() != Variant::Kind::String) return hr::kTypeMismatch;
  *out = v.AsString();
  return hr::kOk;
}
Variant ToVariant(int16_t v) {
  return Variant::I2(v);
}
Variant ToVariant(int32_t v) {
  return Variant::I4(v);
}
Variant ToVariant(const std::string& v) {
  return Variant::Str(v);
}

// The client's side of one object: every function becomes a call on the object's channel.
class ClsOndProxy final : public _clsOnd {
 public:
  ClsOndProxy(platform::ServerProcess process, Guid clsid) : m_channel(process), m_clsid(clsid) {}

  HResult QueryInterface(const Guid& iid, void** object) override {
    if (!object) return hr::kPointer;
    if (iid == platform::kIidIUnknown || iid == platform::kIidIDispatch) {
      *object = static_cast<IDispatch*>(this);
    } else if (iid == kIidClsOnd && m_clsid == kClsidClsOnd) {
      *object = static_cast<_clsOnd*>(this);
    } else {
      *object = nullptr;
      return hr::kNoInterface;
    }
    AddRef();
    return hr::kOk;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HResult GetTypeInfoCount(uint32_t* count) override {
    if (!count) return hr::kPointer;
    *count = 1;
    return hr::kOk;
  }

  HResult GetTypeInfo(uint32_t index, uint32_t, const platform::TypeLibrary** info) override {
    if (!info) return hr::kPointer;
    if (index != 0) return Fail(hr::kInvalidArg);
    std::lock_guard<std::mutex> lock(m_typeInfoMutex);
    if (!m_typeInfo) {
      auto reply = m_channel.Call(platform::kGetTypeInfo, nullptr);
      if (hr::Failed(reply.status)) return Fail(reply.status, reply.error);
      MessageReader in(reply.payload);
      platform::TypeLibrary lib;
      if (!platform::ReadTypeInfo(in, &lib) || !in.AtEnd()) return Fail(hr::kInvalidDataPacket);
      m_typeInfo = std::move(lib);
    }
    *info = &*m_typeInfo;
    return hr::kOk;
  }

  HResult GetIDsOfNames(const std::vector<std::string>& names, uint32_t,
                        std::vector<int32_t>* dispids) override {
    if (!dispids) return hr::kPointer;
    if (names.empty() || names.size() > 0xFFFF) return Fail(hr::kInvalidArg);
    auto reply = m_channel.Call(platform::kGetIDsOfNames, [&](MessageWriter& w) {
      w.U16(static_cast<uint16_t>(names.size()));
      for (const auto& n : names) w.String(n);
    });
    dispids->assign(names.size(), platform::kDispidUnknown);
    if (hr::Failed(reply.status)) return Fail(reply.status, reply.error);
    MessageReader in(reply.payload);
    uint16_t count = in.U16();
    std::vector<int32_t> ids;
    for (uint16_t i = 0; i < count && in.Ok(); ++i) ids.push_back(in.I32());
    if (!in.Complete() || count != names.size()) return Fail(hr::kInvalidDataPacket);
    *dispids = std::move(ids);
    return hr::kOk;
  }

  HResult Invoke(int32_t dispid, uint32_t, uint16_t flags, DispParams* params, Variant* result,
                 ErrorInfo* excepInfo, uint32_t* argErr) override {
    DispParams none;
    DispParams& p = params ? *params : none;
    if (p.args.size() > 0xFFFF || p.namedArgs.size() > p.args.size()) return Fail(hr::kInvalidArg);
    auto reply = m_channel.Call(platform::kInvoke, [&](MessageWriter& w) {
      w.I32(dispid).U16(flags).U16(static_cast<uint16_t>(p.args.size()));
      for (const auto& a : p.args) w.Value(a);
      w.U16(static_cast<uint16_t>(p.namedArgs.size()));
      for (int32_t id : p.namedArgs) w.I32(id);
    });
    if (hr::Failed(reply.status)) {
      if (excepInfo) *excepInfo = reply.error;
      if (argErr) *argErr = reply.error.argErr;
      return Fail(reply.status, reply.error);
    }
    MessageReader in(reply.payload);
    Variant value = in.Value();
    uint16_t n = in.U16();
    std::vector<Variant> back;
    for (uint16_t i = 0; i < n && in.Ok(); ++i) back.push_back(in.Value());
    if (!in.Complete() || n != p.args.size()) {
      if (excepInfo) *excepInfo = HostError(hr::kInvalidDataPacket);
      return Fail(hr::kInvalidDataPacket);
    }
    p.args = std::move(back);
    if (result) *result = std::move(value);
    return hr::kOk;
  }

  HResult GetPort(int16_t* value) override { return GetValue(0, value); }
  HResult LetPort(int16_t* value) override { return LetValue(1, value); }
  HResult GetSpeed(int32_t* value) override { return GetValue(2, value); }
  HResult LetSpeed(int32_t* value) override { return LetValue(3, value); }
  HResult GetPrefix(std::string* value) override { return GetValue(4, value); }
  HResult LetPrefix(std::string* value) override { return LetValue(5, value); }
  HResult GetDial(std::string* value) override { return GetValue(6, value); }
  HResult LetDial(std::string* value) override { return LetValue(7, value); }
  HResult GetDialType(std::string* value) override { return GetValue(8, value); }
  HResult LetDialType(std::string* value) override { return LetValue(9, value); }
  HResult GetEchoOff(std::string* value) override { return GetValue(10, value); }
  HResult LetEchoOff(std::string* value) override { return LetValue(11, value); }
  HResult GetEscape(std::string* value) override { return GetValue(12, value); }
  HResult LetEscape(std::string* value) override { return LetValue(13, value); }
  HResult GetHangUp(std::string* value) override { return GetValue(14, value); }
  HResult LetHangUp(std::string* value) override { return LetValue(15, value); }
  HResult GetAutoAnswer(std::string* value) override { return GetValue(16, value); }
  HResult LetAutoAnswer(std::string* value) override { return LetValue(17, value); }
  HResult GetEnableResponse(std::string* value) override { return GetValue(18, value); }
  HResult LetEnableResponse(std::string* value) override { return LetValue(19, value); }
  HResult GetVerboseResponse(std::string* value) override { return GetValue(20, value); }
  HResult LetVerboseResponse(std::string* value) override { return LetValue(21, value); }
  HResult GetResultCodes(std::string* value) override { return GetValue(22, value); }
  HResult LetResultCodes(std::string* value) override { return LetValue(23, value); }
  HResult GetCarrierDetection(std::string* value) override { return GetValue(24, value); }
  HResult LetCarrierDetection(std::string* value) override { return LetValue(25, value); }
  HResult GetDTRControl(std::string* value) override { return GetValue(26, value); }
  HResult LetDTRControl(std::string* value) override { return LetValue(27, value); }
  HResult GetHardwareFlowControl(std::string* value) override { return GetValue(28, value); }
  HResult LetHardwareFlowControl(std::string* value) override { return LetValue(29, value); }
  HResult GetAdditionalCommands(std::string* value) override { return GetValue(30, value); }
  HResult LetAdditionalCommands(std::string* value) override { return LetValue(31, value); }
  HResult GetPhoneNumber(std::string* value) override { return GetValue(32, value); }
  HResult LetPhoneNumber(std::string* value) override { return LetValue(33, value); }
  HResult GetTimeOut(int16_t* value) override { return GetValue(34, value); }
  HResult LetTimeOut(int16_t* value) override { return LetValue(35, value); }
  HResult ConnectDialUp(int32_t* modembaud) override { return ByRefCall(36, modembaud); }
  HResult SendPacket(std::string* p) override { return ByRefCall(37, p); }
  HResult GetPacket(std::string* result) override { return GetValue(38, result); }
  HResult Disconnect() override { return PlainCall(39); }
  HResult Class_Initialize() override { return PlainCall(40); }
  HResult WaitForCall(int32_t* modembaud) override { return ByRefCall(41, modembaud); }
  HResult ConfigureModem() override { return PlainCall(42); }
  HResult ConnectDirect() override { return PlainCall(43); }
  HResult GetTitleBar(std::string* value) override { return GetValue(44, value); }
  HResult LetTitleBar(std::string* value) override { return LetValue(45, value); }

  pid_t Pid() const { return m_channel.Pid(); }

 private:
  ~ClsOndProxy() = default;

  static HResult Fail(HResult status) { return Fail(status, HostError(status)); }
  static HResult Fail(HResult status, const ErrorInfo& info) {
    SetErrorInfo(info);
    return status;
  }

  // Calls the function at table position index + 1. An error the object raised returns its own number, as an
  // early-bound call does.
  HResult Slot(int index, std::vector<Variant>& args, Variant* result) {
    const FunctionEntry& entry = kClsOndFunctions[index];
    DispParams params{std::move(args), {}};
    ErrorInfo info;
    HResult h = Invoke(entry.dispid, 0x0409, entry.kind, &params, result, &info, nullptr);
    args = std::move(params.args);
    if (h == hr::kException) return info.number;
    return h;
  }

  template <typename T>
  HResult GetValue(int index, T* value) {
    if (!value) return Fail(hr::kPointer);
    std::vector<Variant> none;
    Variant result;
    HResult h = Slot(index, none, &result);
    if (hr::Failed(h)) return h;
    h = FromVariant(result, value);
    return hr::Failed(h) ? Fail(h) : h;
  }

  // Property Lets and the by-reference methods: the value goes by reference and comes back.
  template <typename T>
  HResult ByRefCall(int index, T* value) {
    if (!value) return Fail(hr::kPointer);
    std::vector<Variant> args{ToVariant(*value)};
    HResult h = Slot(index, args, nullptr);
    if (hr::Failed(h)) return h;
    T back{};
    h = args.size() == 1 ? FromVariant(args[0], &back) : hr::kInvalidDataPacket;
    if (hr::Failed(h)) return Fail(h);
    *value = std::move(back);
    return hr::kOk;
  }
  template <typename T>
  HResult LetValue(int index, T* value) {
    return ByRefCall(index, value);
  }

  HResult PlainCall(int index) {
    std::vector<Variant> none;
    return Slot(index, none, nullptr);
  }

  ClientChannel m_channel;
  Guid m_clsid;
  std::atomic<uint32_t> m_refs{1};
  std::mutex m_typeInfoMutex;
  std::optional<platform::TypeLibrary> m_typeInfo;
};

[[noreturn]] void ThrowLastError(HResult status) {
  ErrorInfo info;
  if (!GetErrorInfo(&info)) info = HostError(status);
  throw AutomationError(info.number, info.source, info.description, info.detail);
}

void Check(HResult status) {
  if (hr::Failed(status)) ThrowLastError(status);
}

}  // namespace

namespace detail {
bool AddPackageRegistry(const char* path) {
  std::lock_guard<std::mutex> lock(g_packageMutex);
  auto& paths = PackageRegistries();
  if (path && *path && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
  return true;
}
}  // namespace detail

std::string RegistryPath(const std::string& progIdOrClsid) {
  return platform::Registry::ForClass(DefaultRegistries(), progIdOrClsid).Path();
}

bool GetErrorInfo(ErrorInfo* info) {
  if (!t_errorInfo) return false;
  if (info) *info = *t_errorInfo;
  t_errorInfo.reset();
  return true;
}

HResult CreateObject(const std::string& progIdOrClsid, IDispatch** object) {
  if (!object) return hr::kPointer;
  *object = nullptr;
  platform::Registry registry = platform::Registry::ForClass(DefaultRegistries(), progIdOrClsid);
  auto clsid = registry.ClsidOf(progIdOrClsid);
  platform::ServerProcess process;
  std::string why;
  HResult h = platform::ActivateServer(registry, progIdOrClsid, &process, &why);
  if (hr::Failed(h)) {
    ErrorInfo info = HostError(h);
    info.detail = why;
    SetErrorInfo(info);
    return h;
  }
  *object = static_cast<_clsOnd*>(new ClsOndProxy(process, *clsid));
  return hr::kOk;
}

HResult CreateObject(const std::string& progIdOrClsid, _clsOnd** object) {
  if (!object) return hr::kPointer;
  *object = nullptr;
  IDispatch* dispatch = nullptr;
  HResult h = CreateObject(progIdOrClsid, &dispatch);
  if (hr::Failed(h)) return h;
  void* out = nullptr;
  h = dispatch->QueryInterface(kIidClsOnd, &out);
  dispatch->Release();
  if (hr::Failed(h)) {
    SetErrorInfo(HostError(h));
    return h;
  }
  *object = static_cast<_clsOnd*>(out);
  return hr::kOk;
}

pid_t ServerProcessId(IDispatch* object) {
  auto* proxy = dynamic_cast<ClsOndProxy*>(object);
  return proxy ? proxy->Pid() : -1;
}

// ---- Dispatch ----

Dispatch Dispatch::Create(const std::string& progIdOrClsid) {
  IDispatch* object = nullptr;
  Check(CreateObject(progIdOrClsid, &object));
  return Dispatch(object);
}

Dispatch& Dispatch::operator=(Dispatch&& other) noexcept {
  if (this != &other) {
    Release();
    m_object = other.m_object;
    other.m_object = nullptr;
  }
  return *this;
}

void Dispatch::Release() {
  if (m_object) m_object->Release();
  m_object = nullptr;
}

int32_t Dispatch::DispidOf(const std::string& name) const {
  if (!m_object) ThrowLastError(hr::kDisconnected);
  std::vector<int32_t> ids;
  Check(m_object->GetIDsOfNames({name}, 0x0409, &ids));
  return ids.at(0);
}

Variant Dispatch::Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) {
  if (!m_object)
    throw AutomationError(hr::kDisconnected, platform::kHostSource,
                          platform::HostErrorDescription(hr::kDisconnected));
  DispParams params{std::move(args), {}};
  Variant result;
  ErrorInfo info;
  HResult h = m_object->Invoke(dispid, 0x0409, flags, &params, &result, &info, nullptr);
  args = std::move(params.args);
  if (hr::Failed(h)) {
    GetErrorInfo(nullptr);  // the same error is thrown here; do not leave it for a later caller
    throw AutomationError(info.number, info.source, info.description, info.detail);
  }
  return result;
}

Variant Dispatch::Get(const std::string& name) {
  std::vector<Variant> none;
  return Invoke(DispidOf(name), kInvokePropertyGet | kInvokeMethod, none);
}

void Dispatch::Put(const std::string& name, const Variant& value) {
  std::vector<Variant> args{value};
  Invoke(DispidOf(name), kInvokePropertyPut, args);
}

Variant Dispatch::Call(const std::string& name, std::vector<Variant>& args) {
  return Invoke(DispidOf(name), kInvokeMethod, args);
}

// ---- Link ----

Link Link::Create(const std::string& progIdOrClsid) {
  _clsOnd* object = nullptr;
  Check(CreateObject(progIdOrClsid, &object));
  return Link(object);
}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    Release();
    m_object = other.m_object;
    other.m_object = nullptr;
  }
  return *this;
}

void Link::Release() {
  if (m_object) m_object->Release();
  m_object = nullptr;
}

_clsOnd* Link::Object() const {
  if (!m_object) {
    throw AutomationError(hr::kDisconnected, platform::kHostSource,
                          platform::HostErrorDescription(hr::kDisconnected));
  }
  return m_object;
}

pid_t Link::ServerPid() const {
  return ServerProcessId(m_object);
}

int16_t Link::Port() const {
  int16_t value{};
  Check(Object()->GetPort(&value));
  return value;
}
void Link::LetPort(int16_t value) {
  int16_t copy = value;
  Check(Object()->LetPort(&copy));
}
int32_t Link::Speed() const {
  int32_t value{};
  Check(Object()->GetSpeed(&value));
  return value;
}
void Link::LetSpeed(int32_t value) {
  int32_t copy = value;
  Check(Object()->LetSpeed(&copy));
}
std::string Link::Prefix() const {
  std::string value{};
  Check(Object()->GetPrefix(&value));
  return value;
}
void Link::LetPrefix(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetPrefix(&copy));
}
std::string Link::Dial() const {
  std::string value{};
  Check(Object()->GetDial(&value));
  return value;
}
void Link::LetDial(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetDial(&copy));
}
std::string Link::DialType() const {
  std::string value{};
  Check(Object()->GetDialType(&value));
  return value;
}
void Link::LetDialType(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetDialType(&copy));
}
std::string Link::EchoOff() const {
  std::string value{};
  Check(Object()->GetEchoOff(&value));
  return value;
}
void Link::LetEchoOff(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetEchoOff(&copy));
}
std::string Link::Escape() const {
  std::string value{};
  Check(Object()->GetEscape(&value));
  return value;
}
void Link::LetEscape(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetEscape(&copy));
}
std::string Link::HangUp() const {
  std::string value{};
  Check(Object()->GetHangUp(&value));
  return value;
}
void Link::LetHangUp(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetHangUp(&copy));
}
std::string Link::AutoAnswer() const {
  std::string value{};
  Check(Object()->GetAutoAnswer(&value));
  return value;
}
void Link::LetAutoAnswer(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetAutoAnswer(&copy));
}
std::string Link::EnableResponse() const {
  std::string value{};
  Check(Object()->GetEnableResponse(&value));
  return value;
}
void Link::LetEnableResponse(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetEnableResponse(&copy));
}
std::string Link::VerboseResponse() const {
  std::string value{};
  Check(Object()->GetVerboseResponse(&value));
  return value;
}
void Link::LetVerboseResponse(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetVerboseResponse(&copy));
}
std::string Link::ResultCodes() const {
  std::string value{};
  Check(Object()->GetResultCodes(&value));
  return value;
}
void Link::LetResultCodes(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetResultCodes(&copy));
}
std::string Link::CarrierDetection() const {
  std::string value{};
  Check(Object()->GetCarrierDetection(&value));
  return value;
}
void Link::LetCarrierDetection(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetCarrierDetection(&copy));
}
std::string Link::DTRControl() const {
  std::string value{};
  Check(Object()->GetDTRControl(&value));
  return value;
}
void Link::LetDTRControl(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetDTRControl(&copy));
}
std::string Link::HardwareFlowControl() const {
  std::string value{};
  Check(Object()->GetHardwareFlowControl(&value));
  return value;
}
void Link::LetHardwareFlowControl(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetHardwareFlowControl(&copy));
}
std::string Link::AdditionalCommands() const {
  std::string value{};
  Check(Object()->GetAdditionalCommands(&value));
  return value;
}
void Link::LetAdditionalCommands(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetAdditionalCommands(&copy));
}
std::string Link::PhoneNumber() const {
  std::string value{};
  Check(Object()->GetPhoneNumber(&value));
  return value;
}
void Link::LetPhoneNumber(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetPhoneNumber(&copy));
}
int16_t Link::TimeOut() const {
  int16_t value{};
  Check(Object()->GetTimeOut(&value));
  return value;
}
void Link::LetTimeOut(int16_t value) {
  int16_t copy = value;
  Check(Object()->LetTimeOut(&copy));
}
std::string Link::TitleBar() const {
  std::string value{};
  Check(Object()->GetTitleBar(&value));
  return value;
}
void Link::LetTitleBar(const std::string& value) {
  std::string copy = value;
  Check(Object()->LetTitleBar(&copy));
}

void Link::ConnectDirect() {
  Check(Object()->ConnectDirect());
}
void Link::ConnectDialUp(int32_t& modembaud) {
  Check(Object()->ConnectDialUp(&modembaud));
}
void Link::WaitForCall(int32_t& modembaud) {
  Check(Object()->WaitForCall(&modembaud));
}
void Link::SendPacket(const std::string& p) {
  std::string copy = p;
  Check(Object()->SendPacket(&copy));
}
std::string Link::GetPacket() {
  std::string p;
  Check(Object()->GetPacket(&p));
  return p;
}
void Link::Disconnect() {
  Check(Object()->Disconnect());
}
void Link::ConfigureModem() {
  Check(Object()->ConfigureModem());
}
void Link::Class_Initialize() {
  Check(Object()->Class_Initialize());
}

}  // namespace ondrel
