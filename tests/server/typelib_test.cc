// The interface definition, the type information the server reads from it, the DISPID rule and the two
// function tables built against it (the client's early-bound table and the server's dispatch table) must all
// agree.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "interface/type_library.h"
#include "ondrel/client.hpp"
#include "platform/automation/typelib.h"
#include "server/clsOnd_dispatch.h"

namespace {

using namespace ondrel::platform;
using ondrel::interface::ClsOndClass;
using ondrel::interface::ClsOndInterface;
using ondrel::interface::OndrelTypeLibrary;

// Returns the whole file as one string; a path that does not open gives an empty string, which the
// caller's ASSERT_FALSE turns into a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The published table: member, kind, DISPID, parameter (name, type, by reference), in table order.
struct Expected {
  const char* name;
  InvokeKind kind;
  int32_t dispid;
  VarType type;       // of the value, the argument or the result
  const char* param;  // "" for a property value or retval; nullptr for no parameter at all
};

// Builds 49 entries in interface order: 20 properties give a Get and a Put each (40), and 9
// methods give one each.
std::vector<Expected> PublishedTable() {
  std::vector<Expected> t;
  // A property is two adjacent entries, Get before Put, sharing one DISPID; the empty parameter
  // name stands for the Get's unnamed retval and the Put's unnamed value.
  auto prop = [&](const char* n, int32_t id, VarType type) {
    t.push_back({n, kInvokePropertyGet, id, type, ""});
    t.push_back({n, kInvokePropertyPut, id, type, ""});
  };
  prop("Port", 0x6803001C, VarType::I2);
  prop("Speed", 0x68030024, VarType::I4);
  const char* strings[] = {"Prefix",
                           "Dial",
                           "DialType",
                           "EchoOff",
                           "Escape",
                           "HangUp",
                           "AutoAnswer",
                           "EnableResponse",
                           "VerboseResponse",
                           "ResultCodes",
                           "CarrierDetection",
                           "DTRControl",
                           "HardwareFlowControl",
                           "AdditionalCommands",
                           "PhoneNumber"};
  // The 15 string properties sit 8 apart: Prefix at 0x6803002C, Dial at 0x68030034, and
  // DTRControl, the twelfth, at 0x6803002C + 11 * 8 = 0x68030084, the value the name lookup test
  // expects.
  int32_t id = 0x6803002C;
  for (const char* s : strings) {
    prop(s, id, VarType::Bstr);
    id += 8;
  }
  // The low part advances by 8 after a property and by 4 after a method: the loop ends with
  // PhoneNumber at 0x6803009C, so TimeOut is 0x680300A4 and ConnectDialUp 0x600300AC.
  prop("TimeOut", 0x680300A4, VarType::I2);
  t.push_back({"ConnectDialUp", kInvokeMethod, 0x600300AC, VarType::I4, "modembaud"});
  t.push_back({"SendPacket", kInvokeMethod, 0x600300B0, VarType::Bstr, "p"});
  // An empty name marks a method whose only parameter is its unnamed retval; nullptr marks a
  // method with no parameters at all.
  t.push_back({"GetPacket", kInvokeMethod, 0x600300B4, VarType::Bstr, ""});
  t.push_back({"Disconnect", kInvokeMethod, 0x600300B8, VarType::Empty, nullptr});
  t.push_back({"Class_Initialize", kInvokeMethod, 0x600300BC, VarType::Empty, nullptr});
  t.push_back({"WaitForCall", kInvokeMethod, 0x600300C0, VarType::I4, "modembaud"});
  t.push_back({"ConfigureModem", kInvokeMethod, 0x600300C4, VarType::Empty, nullptr});
  t.push_back({"ConnectDirect", kInvokeMethod, 0x600300C8, VarType::Empty, nullptr});
  prop("TitleBar", 0x680300CC, VarType::Bstr);
  // Appended after every older member: no DISPID or slot of theirs moves.
  t.push_back({"WaitPacket", kInvokeMethod, 0x600300D4, VarType::I4, "TimeOut"});
  prop("LinkLayer", 0x680300D8, VarType::I2);
  return t;
}

TEST(TypeLibrary, EmbeddedDefinitionIsTheCheckedInFile) {
  const std::string file = ReadFile(ondrel::interface::DefinitionSourcePath());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(ondrel::interface::EmbeddedDefinition(), file);
}

TEST(TypeLibrary, LibraryInterfaceAndClassAttributes) {
  const TypeLibrary& lib = OndrelTypeLibrary();
  EXPECT_EQ(lib.name, "Ondrel");
  EXPECT_EQ(lib.libid.ToString(), "{06DBBB1C-1B0E-11D0-BA22-BAB54AB57B5C}");
  EXPECT_EQ(lib.majorVersion, 1);
  EXPECT_EQ(lib.minorVersion, 0);
  EXPECT_EQ(lib.lcid, 0x0409u);
  EXPECT_EQ(lib.helpstring, "Ondrel Protocol");
  EXPECT_EQ(lib.helpfile, "Ond.hlp");
  EXPECT_EQ(lib.helpcontext, 0u);
  ASSERT_EQ(lib.imports.size(), 1u);
  EXPECT_EQ(lib.imports[0].libid.ToString(), "{00020430-0000-0000-C000-000000000046}");
  EXPECT_EQ(lib.imports[0].majorVersion, 1);
  EXPECT_EQ(lib.imports[0].minorVersion, 0);
  EXPECT_EQ(lib.typeNames, (std::vector<std::string>{"_clsOnd", "clsOnd"}));

  const InterfaceDesc& itf = ClsOndInterface();
  EXPECT_EQ(itf.name, "_clsOnd");
  EXPECT_EQ(itf.iid.ToString(), "{06DBBB16-1B0E-11D0-BA22-BAB54AB57B5C}");
  EXPECT_EQ(itf.majorVersion, 1);
  EXPECT_EQ(itf.minorVersion, 0);
  EXPECT_EQ(itf.base, "IDispatch");
  // IDispatch brings seven inherited slots (three from IUnknown, four of its own), so the
  // interface's first function takes table index 7.
  EXPECT_EQ(itf.inheritedFunctions, 7);
  EXPECT_TRUE(itf.hidden && itf.dual && itf.nonextensible && itf.oleautomation);
  EXPECT_EQ(itf.functions.size(), 49u);

  const CoclassDesc& cls = ClsOndClass();
  EXPECT_EQ(cls.clsid.ToString(), "{06DBBB17-1B0E-11D0-BA22-BAB54AB57B5C}");
  EXPECT_EQ(cls.majorVersion, 1);
  EXPECT_EQ(cls.minorVersion, 0);
  EXPECT_TRUE(cls.creatable);
  EXPECT_EQ(cls.helpstring, "");
  EXPECT_EQ(cls.defaultInterface, "_clsOnd");
  EXPECT_EQ(cls.interfaces, std::vector<std::string>{"_clsOnd"});

  // The GUID constants the client header exports must equal the parsed ones, so client and type
  // library name the same library, interface and class.
  EXPECT_EQ(ondrel::kLibidOndrel, lib.libid);
  EXPECT_EQ(ondrel::kIidClsOnd, itf.iid);
  EXPECT_EQ(ondrel::kClsidClsOnd, cls.clsid);
}

// Each function against the published table, the DISPID rule, and both function tables built against it.
TEST(TypeLibrary, FunctionTableDispidRuleAndBothBindings) {
  const InterfaceDesc& itf = ClsOndInterface();
  const auto expected = PublishedTable();
  // Asserted before the loop so that itf.functions[i] stays in range for every expected position.
  ASSERT_EQ(expected.size(), itf.functions.size());
  const auto& serverTable = ondrel::server::clsOndDispatch::Table();
  for (size_t i = 0; i < expected.size(); ++i) {
    const FuncDesc& f = itf.functions[i];
    const Expected& e = expected[i];
    SCOPED_TRACE("position " + std::to_string(i + 1) + " " + f.name);
    EXPECT_EQ(f.name, e.name);
    EXPECT_EQ(f.kind, e.kind);
    EXPECT_EQ(f.dispid, e.dispid);
    // Entry 0, the Get of Port, sits at slot 7; WaitPacket, entry 46, at 53.
    EXPECT_EQ(f.tableIndex, static_cast<int>(i) + 7);

    // Parameters: a Get has only its unnamed retval; a Let its unnamed by-reference value; the methods as
    // listed.
    if (f.name == "WaitPacket") {
      // The time-out by value, then the packet as the result.
      ASSERT_EQ(f.params.size(), 2u);
      // WaitPacket is the one member with two parameters: a by-value input named from the table,
      // then an unnamed Bstr retval, which the single-parameter branch below cannot describe.
      EXPECT_EQ(f.params[0].name, e.param);
      EXPECT_EQ(f.params[0].type, e.type);
      EXPECT_FALSE(f.params[0].byRef);
      EXPECT_EQ(f.params[0].flags, kParamIn);
      EXPECT_EQ(f.params[1].type, VarType::Bstr);
      EXPECT_TRUE(f.params[1].IsRetval());
    } else if (e.param == nullptr) {
      EXPECT_TRUE(f.params.empty());
    } else {
      ASSERT_EQ(f.params.size(), 1u);
      const ParamDesc& p = f.params[0];
      EXPECT_EQ(p.name, e.param);
      EXPECT_EQ(p.type, e.type);
      EXPECT_TRUE(p.byRef);
      // Each Get and GetPacket returns through [out, retval]; each Put and each by-reference
      // method argument, such as ConnectDialUp's modembaud, is [in, out].
      const bool retval = f.kind == kInvokePropertyGet || f.name == "GetPacket";
      EXPECT_EQ(p.flags, retval ? (kParamOut | kParamRetval) : (kParamIn | kParamOut));
    }

    // Both function tables are indexed by the interface position, so a member inserted anywhere
    // but the end shifts their entries and fails here; the server table is checked for name and
    // kind only.
    EXPECT_STREQ(ondrel::kClsOndFunctions[i].name, e.name);
    EXPECT_EQ(ondrel::kClsOndFunctions[i].kind, e.kind);
    EXPECT_EQ(ondrel::kClsOndFunctions[i].dispid, e.dispid);
    EXPECT_STREQ(serverTable[i].name, e.name);
    EXPECT_EQ(serverTable[i].kind, e.kind);
  }
  // Positions the early-bound client relies on: ConnectDirect at 44, the Get of TitleBar at 45.
  EXPECT_STREQ(ondrel::kClsOndFunctions[43].name, "ConnectDirect");
  EXPECT_EQ(ondrel::kClsOndFunctions[44].kind, kInvokePropertyGet);
  EXPECT_STREQ(ondrel::kClsOndFunctions[44].name, "TitleBar");
}

TEST(TypeLibrary, NamesResolveWithoutRegardToCaseAndNothingHasDispidZero) {
  const InterfaceDesc& itf = ClsOndInterface();
  // Lookup ignores case; dtrcontrol finds the DISPID computed by the loop in PublishedTable.
  EXPECT_EQ(itf.DispidOfName("connectdirect"), 0x600300C8);
  EXPECT_EQ(itf.DispidOfName("TITLEBAR"), 0x680300CC);
  EXPECT_EQ(itf.DispidOfName("dtrcontrol"), 0x68030084);
  // Only whole names match: Connect begins two member names yet resolves to nothing.
  EXPECT_FALSE(itf.DispidOfName("Connect"));
  EXPECT_FALSE(itf.DispidOfName(""));
  EXPECT_EQ(itf.FirstWithDispid(0), nullptr);
  // Find needs both DISPID and invoke kind: TitleBar has a Put, while ConnectDirect, a method, has
  // no Get.
  EXPECT_NE(itf.Find(0x680300CC, kInvokePropertyPut), nullptr);
  EXPECT_EQ(itf.Find(0x600300C8, kInvokePropertyGet), nullptr);
}

TEST(TypeLibrary, FaultyDefinitionsAreRefusedWithTheirLine) {
  const std::string head = "[uuid(06DBBB1C-1B0E-11D0-BA22-BAB54AB57B5C), version(1.0)] library L {\n";
  const std::string itf = "[uuid(06DBBB16-1B0E-11D0-BA22-BAB54AB57B5C), dual] interface I : IDispatch {\n";
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"no uuid", "library L {};", "has no uuid"},
      {"bad uuid", "[uuid(06DBBB1C-1B0E-11D0-BA22)] library L {};", "malformed uuid"},
      {"unknown type", head + itf + "[id(1)] HRESULT F([in] double x);\n};\n};", "line 3: unsupported type"},
      {"repeated DISPID", head + itf + "[id(1)] HRESULT F();\n[id(1)] HRESULT G();\n};\n};",
       "repeats the DISPID"},
      {"accessors differ",
       head + itf +
           "[id(1), propget] HRESULT P([out, retval] short*);\n"
           "[id(2), propput] HRESULT P([in, out] short*);\n};\n};",
       "different DISPIDs"},
      {"retval not last", head + itf + "[id(1)] HRESULT F([out, retval] short*, [in] short x);\n};\n};",
       "must be the last"},
      {"unknown default",
       head + "[uuid(06DBBB17-1B0E-11D0-BA22-BAB54AB57B5C)] coclass C { [default] interface X; };\n};",
       "unknown default interface"},
      {"unterminated", head + itf + "[id(1)] HRESULT F(", "expected"},
  };
  // Each text must raise TypeLibraryError with the case's phrase in its message; returning
  // normally counts as a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ParseTypeLibrary(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TypeLibraryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Guid, ParsesAndPrintsBothForms) {
  // A lowercase GUID without braces is accepted and prints in uppercase inside braces; that
  // printed form parses back to the same value.
  auto g = Guid::Parse("06dbbb17-1b0e-11d0-ba22-bab54ab57b5c");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ToString(), "{06DBBB17-1B0E-11D0-BA22-BAB54AB57B5C}");
  EXPECT_EQ(Guid::Parse(g->ToString()), g);
  // Refused in turn: the empty string, a missing closing brace, a separator other than a hyphen,
  // and a non-hex digit.
  for (const char* bad : {"", "{06DBBB17-1B0E-11D0-BA22-BAB54AB57B5C", "06DBBB17+1B0E-11D0-BA22-BAB54AB57B5C",
                          "{06DBBB17-1B0E-11D0-BA22-BAB54AB57B5G}"}) {
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
  }
}

}  // namespace
