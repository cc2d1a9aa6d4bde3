/*
 * Implements the client side of Ondrel objects. CreateObject finds the class through the registry
 * search list, starts a server process and wraps it in a ClsOndProxy that turns each IDispatch
 * call into a message on that process's ClientChannel. The early-bound _clsOnd functions, expanded
 * from clsOnd_functions.inc, take their DISPID and kind from the table and go through the same
 * Invoke. Failures are recorded in a per-thread slot that GetErrorInfo reads and clears; Link and
 * Dispatch turn failed statuses into AutomationError. The proxy counts references and in-flight
 * calls, and the last Release ends the server before deleting the object.
 */
#include "ondrel/client.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/automation/host.h"
#include "platform/automation/registry.h"

namespace ondrel {

namespace {

using platform::ClientChannel;
using platform::MessageReader;
using platform::MessageWriter;

// The calling thread's last failure, set through SetErrorInfo and cleared when GetErrorInfo reads
// it. Being thread_local, failures on different threads never overwrite each other.
thread_local std::optional<ErrorInfo> t_errorInfo;

void SetErrorInfo(ErrorInfo info) {
  t_errorInfo = std::move(info);
}

// Error info for a failure on the host side rather than in the object: the number is the status
// itself and the source is the host's name. The remaining fields are zero and empty.
ErrorInfo HostError(HResult status) {
  return ErrorInfo{status, platform::kHostSource, platform::HostErrorDescription(status), 0, {}};
}

std::mutex g_packageMutex;
// A function-local static, so the list exists whenever its first caller reaches it, including
// AddPackageRegistry running before main() from another translation unit. Every access holds
// g_packageMutex.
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
  // readlink does not terminate the name, so its length n is used instead. A failure (-1) or an
  // empty result adds no entry.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    // Cuts off the program name. For example, /opt/x/bin/prog gives /opt/x/bin, so the entry
    // becomes /opt/x/bin/../share/ondrel/registry.
    dir.erase(dir.rfind('/'));
    out.push_back(dir + "/../share/ondrel/registry");
  }
  {
    // Copied under the lock because AddPackageRegistry appends to the same list.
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
  // Coerces the server's value to the promised integer type. If the conversion fails, *out is left
  // unchanged and the coercion status goes back to the caller.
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
  // Strings are not coerced: a value of any other kind is a type mismatch.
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
  // Starts with one reference (m_refs is 1), which CreateObject hands to its caller.
  ClsOndProxy(platform::ServerProcess process, Guid clsid) : m_channel(process), m_clsid(clsid) {}

  HResult QueryInterface(const Guid& iid, void** object) override {
    if (!object) return hr::kPointer;
    // The class interface is handed out only when the object was created for clsOnd's CLSID. Each
    // success adds a reference that the caller must release; any other iid sets *object to null.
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
    if (left == 0) {
      // A call still under way on another thread (a wait for a packet) ends with the object: releasing the
      // channel ends the server, which fails the call at once, and the object goes once the call has left it.
      m_channel.Release();
      // Waits until Call has counted every in-flight call out. Deleting earlier would destroy the
      // mutex and channel while such a call still uses them.
      std::unique_lock<std::mutex> lock(m_callsMutex);
      m_callsDone.wait(lock, [this] { return m_calls == 0; });
      lock.unlock();
      delete this;
    }
    // Returns the count read before deletion, because no member may be touched after delete this.
    return left;
  }

  HResult GetTypeInfoCount(uint32_t* count) override {
    if (!count) return hr::kPointer;
    *count = 1;
    return hr::kOk;
  }

  HResult GetTypeInfo(uint32_t index, uint32_t, const platform::TypeLibrary** info) override {
    if (!info) return hr::kPointer;
    // There is exactly one type information, at index 0.
    if (index != 0) return Fail(hr::kInvalidArg);
    std::lock_guard<std::mutex> lock(m_typeInfoMutex);
    // Fetched from the server once and cached under its own mutex. Later calls, on any thread, get
    // a pointer into m_typeInfo, valid for the object's lifetime.
    if (!m_typeInfo) {
      auto reply = Call(platform::kGetTypeInfo, nullptr);
      if (hr::Failed(reply.status)) return Fail(reply.status, reply.error);
      MessageReader in(reply.payload);
      platform::TypeLibrary lib;
      // A payload that fails to parse, or has bytes left over, is an invalid packet. Nothing is
      // cached then, so the next call asks the server again.
      if (!platform::ReadTypeInfo(in, &lib) || !in.AtEnd()) return Fail(hr::kInvalidDataPacket);
      m_typeInfo = std::move(lib);
    }
    *info = &*m_typeInfo;
    return hr::kOk;
  }

  HResult GetIDsOfNames(const std::vector<std::string>& names, uint32_t,
                        std::vector<int32_t>* dispids) override {
    if (!dispids) return hr::kPointer;
    // The count travels as 16 bits, so an empty list or more than 65535 names is refused before
    // any call.
    if (names.empty() || names.size() > 0xFFFF) return Fail(hr::kInvalidArg);
    auto reply = Call(platform::kGetIDsOfNames, [&](MessageWriter& w) {
      w.U16(static_cast<uint16_t>(names.size()));
      for (const auto& n : names) w.String(n);
    });
    // Filled with kDispidUnknown before the status check, so even a failed lookup leaves one entry
    // per name.
    dispids->assign(names.size(), platform::kDispidUnknown);
    if (hr::Failed(reply.status)) return Fail(reply.status, reply.error);
    MessageReader in(reply.payload);
    uint16_t count = in.U16();
    std::vector<int32_t> ids;
    // Reading stops at the first short read. The reply is taken only when Complete() holds and the
    // count equals the number of names sent.
    for (uint16_t i = 0; i < count && in.Ok(); ++i) ids.push_back(in.I32());
    if (!in.Complete() || count != names.size()) return Fail(hr::kInvalidDataPacket);
    *dispids = std::move(ids);
    return hr::kOk;
  }

  HResult Invoke(int32_t dispid, uint32_t, uint16_t flags, DispParams* params, Variant* result,
                 ErrorInfo* excepInfo, uint32_t* argErr) override {
    DispParams none;
    // A null params means a call without arguments.
    DispParams& p = params ? *params : none;
    // Named arguments are the last arguments, so there cannot be more of them than arguments. The
    // 16-bit counts cap args at 65535.
    if (p.args.size() > 0xFFFF || p.namedArgs.size() > p.args.size()) return Fail(hr::kInvalidArg);
    auto reply = Call(platform::kInvoke, [&](MessageWriter& w) {
      // Message layout: dispid, flags, argument count, each argument, named count, then each named
      // DISPID.
      w.I32(dispid).U16(flags).U16(static_cast<uint16_t>(p.args.size()));
      for (const auto& a : p.args) w.Value(a);
      w.U16(static_cast<uint16_t>(p.namedArgs.size()));
      for (int32_t id : p.namedArgs) w.I32(id);
    });
    if (hr::Failed(reply.status)) {
      // The server's error fills excepInfo and argErr for the caller; Fail then records the same
      // error for the thread.
      if (excepInfo) *excepInfo = reply.error;
      if (argErr) *argErr = reply.error.argErr;
      return Fail(reply.status, reply.error);
    }
    MessageReader in(reply.payload);
    Variant value = in.Value();
    uint16_t n = in.U16();
    std::vector<Variant> back;
    // The reply carries the result, then every argument back, so by-reference values come home.
    // The count must equal the number of arguments sent.
    for (uint16_t i = 0; i < n && in.Ok(); ++i) back.push_back(in.Value());
    if (!in.Complete() || n != p.args.size()) {
      if (excepInfo) *excepInfo = HostError(hr::kInvalidDataPacket);
      return Fail(hr::kInvalidDataPacket);
    }
    // Arguments are replaced only on a good reply; on any failure p.args keeps what was sent.
    p.args = std::move(back);
    if (result) *result = std::move(value);
    return hr::kOk;
  }

// Each entry of the function list becomes an override that routes by its table Slot. Property Gets
// and value-returning methods go to GetValue, Lets and by-reference methods to ByRefCall,
// one-argument methods to InCall, and plain methods to PlainCall.
#define ONDREL_PROPGET(Name, Type, Dispid, Slot)                        \
  HResult Get##Name(ValueOf<platform::VarType::Type>* value) override { \
    return GetValue(Slot, value);                                       \
  }
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot)                        \
  HResult Let##Name(ValueOf<platform::VarType::Type>* value) override { \
    return ByRefCall(Slot, value);                                      \
  }
#define ONDREL_METHOD(Name, Dispid, Slot) \
  HResult Name() override {               \
    return PlainCall(Slot);               \
  }
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot)         \
  HResult Name(ValueOf<platform::VarType::Type>* Param) override { \
    return ByRefCall(Slot, Param);                                 \
  }
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot)                 \
  HResult Name(ValueOf<platform::VarType::Type>* result) override { \
    return GetValue(Slot, result);                                  \
  }
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot)                              \
  HResult Name(ValueOf<platform::VarType::InType> Param, ValueOf<platform::VarType::Type>* result) \
      override {                                                                                   \
    return InCall(Slot, Param, result);                                                            \
  }
#include "ondrel/clsOnd_functions.inc"

  pid_t Pid() const {
    return m_channel.Pid();
  }

 private:
  // Private, so the object can only end through Release's delete this.
  ~ClsOndProxy() = default;

  // A call on the channel, counted while it is under way (see Release).
  ClientChannel::Reply Call(uint8_t type, const std::function<void(MessageWriter&)>& fields) {
    {
      // Counted before the channel is used, so a Release waiting for zero cannot delete the object
      // mid-call.
      std::lock_guard<std::mutex> lock(m_callsMutex);
      ++m_calls;
    }
    ClientChannel::Reply reply = m_channel.Call(type, fields);
    std::lock_guard<std::mutex> lock(m_callsMutex);
    // The last call to leave wakes any Release waiting on m_callsDone.
    if (--m_calls == 0) m_callsDone.notify_all();
    return reply;
  }

  static HResult Fail(HResult status) {
    return Fail(status, HostError(status));
  }
  // Records the error for the calling thread and returns the status unchanged, so a failure can be
  // returned in one expression.
  static HResult Fail(HResult status, const ErrorInfo& info) {
    SetErrorInfo(info);
    return status;
  }

  // Calls the function at table position index + 1. An error the object raised returns its own number, as an
  // early-bound call does.
  HResult Slot(int index, std::vector<Variant>& args, Variant* result) {
    // Entry index gives the DISPID, and its kind is passed as the invoke flags.
    const FunctionEntry& entry = kClsOndFunctions[index];
    DispParams params{std::move(args), {}};
    ErrorInfo info;
    HResult h = Invoke(entry.dispid, 0x0409, entry.kind, &params, result, &info, nullptr);
    // Arguments come back whether or not the call failed.
    args = std::move(params.args);
    // hr::kException means the object raised an error, so its own number replaces the status. The
    // thread's error record set inside Invoke stays for GetErrorInfo.
    if (h == hr::kException) return info.number;
    return h;
  }

  template <typename T>
  HResult GetValue(int index, T* value) {
    if (!value) return Fail(hr::kPointer);
    std::vector<Variant> none;
    Variant result;
    HResult h = Slot(index, none, &result);
    // A failed call has already recorded its error inside Invoke, so only a conversion failure
    // needs Fail here.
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
    // Converted into a temporary, so *value changes only when both the call and the conversion
    // succeed.
    T back{};
    // A reply that does not return exactly one argument counts as an invalid packet.
    h = args.size() == 1 ? FromVariant(args[0], &back) : hr::kInvalidDataPacket;
    if (hr::Failed(h)) return Fail(h);
    *value = std::move(back);
    return hr::kOk;
  }
  // A method with one argument by value and a result.
  template <typename In, typename T>
  HResult InCall(int index, const In& in, T* result) {
    if (!result) return Fail(hr::kPointer);
    std::vector<Variant> args{ToVariant(in)};
    Variant value;
    HResult h = Slot(index, args, &value);
    if (hr::Failed(h)) return h;
    h = FromVariant(value, result);
    return hr::Failed(h) ? Fail(h) : h;
  }

  HResult PlainCall(int index) {
    std::vector<Variant> none;
    return Slot(index, none, nullptr);
  }

  ClientChannel m_channel;
  Guid m_clsid;
  // Atomic, because AddRef and Release may run on different threads. The object is deleted when
  // the count reaches zero.
  std::atomic<uint32_t> m_refs{1};
  std::mutex m_callsMutex;
  std::condition_variable m_callsDone;
  // Guarded by m_callsMutex and waited on through m_callsDone.
  int m_calls = 0;
  std::mutex m_typeInfoMutex;
  // Empty until GetTypeInfo first succeeds; guarded by m_typeInfoMutex.
  std::optional<platform::TypeLibrary> m_typeInfo;
};

[[noreturn]] void ThrowLastError(HResult status) {
  ErrorInfo info;
  // Consumes the thread's recorded error. A status returned without one, such as a null-pointer
  // check, falls back to a host error for that status.
  if (!GetErrorInfo(&info)) info = HostError(status);
  throw AutomationError(info.number, info.source, info.description, info.detail);
}

void Check(HResult status) {
  if (hr::Failed(status)) ThrowLastError(status);
}

// A by-reference argument of a wrapper: a number is the caller's own variable, a string goes as a copy.
template <typename T, typename F>
HResult PassByRef(T& value, F call) {
  // A number's address goes straight to the call, so the result lands in the caller's variable.
  return call(&value);
}
template <typename F>
HResult PassByRef(const std::string& value, F call) {
  // A const string is copied because the call needs a writable pointer; whatever the call writes
  // into the copy is dropped.
  std::string copy = value;
  return call(&copy);
}

}  // namespace

namespace detail {
bool AddPackageRegistry(const char* path) {
  std::lock_guard<std::mutex> lock(g_packageMutex);
  auto& paths = PackageRegistries();
  // Null, empty and already listed paths are ignored. The function returns true in every case, so
  // the header can use it to initialise a constant before main().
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
  // Reading clears the record, so a second call returns false until the next failure. A null info
  // just clears it.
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
    // The system's reason for a failed start goes into the detail.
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
  // QueryInterface added its own reference, so the IDispatch reference is dropped. When
  // QueryInterface failed, this is the last release and the server ends.
  dispatch->Release();
  if (hr::Failed(h)) {
    // QueryInterface returns kNoInterface without recording an error, so one is recorded here.
    SetErrorInfo(HostError(h));
    return h;
  }
  *object = static_cast<_clsOnd*>(out);
  return hr::kOk;
}

pid_t ServerProcessId(IDispatch* object) {
  // dynamic_cast picks out objects this library made. Any other IDispatch, or null, gives -1.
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
    // Releases the held object before taking over other's reference; a self-move changes nothing.
    Release();
    m_object = other.m_object;
    other.m_object = nullptr;
  }
  return *this;
}

void Dispatch::Release() {
  if (m_object) m_object->Release();
  // Nulled so a later Release or the destructor does nothing.
  m_object = nullptr;
}

int32_t Dispatch::DispidOf(const std::string& name) const {
  if (!m_object) ThrowLastError(hr::kDisconnected);
  std::vector<int32_t> ids;
  Check(m_object->GetIDsOfNames({name}, 0x0409, &ids));
  // A successful lookup gives one id per name, so at(0) is the member's DISPID.
  return ids.at(0);
}

Variant Dispatch::Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) {
  if (!m_object)
    throw AutomationError(hr::kDisconnected, platform::kHostSource,
                          platform::HostErrorDescription(hr::kDisconnected));
  // The arguments move into params and back out, so by-reference values reach the caller.
  DispParams params{std::move(args), {}};
  Variant result;
  ErrorInfo info;
  HResult h = m_object->Invoke(dispid, 0x0409, flags, &params, &result, &info, nullptr);
  args = std::move(params.args);
  if (hr::Failed(h)) {
    GetErrorInfo(nullptr);  // the same error is thrown here; do not leave it for a later caller
    // Thrown from excepInfo, which Invoke filled, rather than from the thread record.
    throw AutomationError(info.number, info.source, info.description, info.detail);
  }
  return result;
}

Variant Dispatch::Get(const std::string& name) {
  std::vector<Variant> none;
  // Asks with both the property-get and the method flag.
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
  // Asks for the class interface, so an object without it fails here and Check throws.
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
    // Throws the disconnected error directly, without consulting the thread's error record.
    throw AutomationError(hr::kDisconnected, platform::kHostSource,
                          platform::HostErrorDescription(hr::kDisconnected));
  }
  return m_object;
}

pid_t Link::ServerPid() const {
  // m_object converts to IDispatch*; a released Link passes null and gets -1.
  return ServerProcessId(m_object);
}

// Each interface function becomes a wrapper that throws through Check.
#define ONDREL_PROPGET(Name, Type, Dispid, Slot)        \
  ValueOf<platform::VarType::Type> Link::Name() const { \
    ValueOf<platform::VarType::Type> value{};           \
    Check(Object()->Get##Name(&value));                 \
    return value;                                       \
  }
// The interface's Let takes a pointer it may write through, so it gets a copy and the caller's
// value stays as passed.
#define ONDREL_PROPPUT(Name, Type, Dispid, Slot)               \
  void Link::Let##Name(InArg<platform::VarType::Type> value) { \
    ValueOf<platform::VarType::Type> copy = value;             \
    Check(Object()->Let##Name(&copy));                         \
  }
#define ONDREL_METHOD(Name, Dispid, Slot) \
  void Link::Name() {                     \
    Check(Object()->Name());              \
  }
// PassByRef decides whether the callee writes into the caller's variable (numbers) or into a
// discarded copy (strings).
#define ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot)                                                  \
  void Link::Name(InOutArg<platform::VarType::Type> Param) {                                                \
    Check(PassByRef(Param, [this](ValueOf<platform::VarType::Type>* arg) { return Object()->Name(arg); })); \
  }
#define ONDREL_METHOD_RET(Name, Type, Dispid, Slot) \
  ValueOf<platform::VarType::Type> Link::Name() {   \
    ValueOf<platform::VarType::Type> value{};       \
    Check(Object()->Name(&value));                  \
    return value;                                   \
  }
#define ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot)                     \
  ValueOf<platform::VarType::Type> Link::Name(ValueOf<platform::VarType::InType> Param) { \
    ValueOf<platform::VarType::Type> value{};                                             \
    Check(Object()->Name(Param, &value));                                                 \
    return value;                                                                         \
  }
#include "ondrel/clsOnd_functions.inc"

}  // namespace ondrel
