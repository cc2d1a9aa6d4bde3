/*
 * Turns the text of an interface definition into a TypeLibrary and supplies the lookups on the
 * parsed types. ParseTypeLibrary builds one Parser over the text. The parser reads the library
 * header, then each importlib, interface and coclass in turn by recursive descent. It keeps a
 * single position into the text, which every step first moves past blanks and comments. Any syntax
 * or consistency fault throws TypeLibraryError naming the line reached, so a caller gets either a
 * complete library or none. The Guid parse and print routines, the name comparison and the linear
 * finders on FuncDesc, InterfaceDesc and TypeLibrary serve both the parser and later callers.
 */
#include "platform/automation/typelib.h"

#include <cctype>
#include <cstdio>
#include <map>

namespace ondrel::platform {

// These are built by parsing during dynamic initialization, so code running in another file's
// static initializer cannot rely on them being set yet.
const Guid kIidIUnknown = *Guid::Parse("{00000000-0000-0000-C000-000000000046}");
const Guid kIidIDispatch = *Guid::Parse("{00020400-0000-0000-C000-000000000046}");

namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// Parse treats as a malformed identifier.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Casting through unsigned char keeps bytes above 127 from reaching tolower as negative values.
char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  // A braced form is cut to its 36 inner characters; any other length fails the next check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes must sit exactly at offsets 8, 13, 18 and 23. They are checked when the byte loop
    // reaches them, so pos ends at 36 after the 16th pair.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexDigit(text[pos]);
    int lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  Guid g;
  // Bytes are read in text order and packed most significant first, so "12345678-9ABC-DEF0-..."
  // gives data1 0x12345678, data2 0x9ABC and data3 0xDEF0; the last eight bytes copy straight into
  // data4.
  g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

std::string Guid::ToString() const {
  // The braced form is 38 characters plus the terminator, so 40 bytes hold it; %X prints upper
  // case.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(data1), unsigned{data2}, unsigned{data3}, unsigned{data4[0]},
                unsigned{data4[1]}, unsigned{data4[2]}, unsigned{data4[3]}, unsigned{data4[4]},
                unsigned{data4[5]}, unsigned{data4[6]}, unsigned{data4[7]});
  return buf;
}

const char* VarTypeName(VarType type) {
  switch (type) {
    case VarType::I2:
      return "short";
    case VarType::I4:
      return "long";
    case VarType::Bstr:
      return "BSTR";
    case VarType::Null:
      return "null";
    case VarType::Empty:
      break;
  }
  // Empty, and any value outside the named cases, ends here.
  return "void";
}

// Lengths must match first; then each byte is lowered and compared, so "count" equals "Count".
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

size_t FuncDesc::ArgCount() const {
  size_t n = 0;
  // Counts every parameter except the retval, e.g. (long a, [out, retval] long* r) gives 1.
  for (const auto& p : params) n += p.IsRetval() ? 0 : 1;
  return n;
}

const ParamDesc* FuncDesc::Retval() const {
  for (const auto& p : params) {
    if (p.IsRetval()) return &p;
  }
  return nullptr;
}

// Both DISPID and kind must match, so the get and put of one property, which share a DISPID, are
// told apart here; FirstWithDispid ignores the kind.
const FuncDesc* InterfaceDesc::Find(int32_t dispid, InvokeKind kind) const {
  for (const auto& f : functions) {
    if (f.dispid == dispid && f.kind == kind) return &f;
  }
  return nullptr;
}

const FuncDesc* InterfaceDesc::FirstWithDispid(int32_t dispid) const {
  for (const auto& f : functions) {
    if (f.dispid == dispid) return &f;
  }
  return nullptr;
}

// Returns the first function in table order whose name matches without regard to case. In a parsed
// library, the accessors of one property share their DISPID, so either one gives the same answer.
std::optional<int32_t> InterfaceDesc::DispidOfName(std::string_view name) const {
  for (const auto& f : functions) {
    if (NamesEqual(f.name, name)) return f.dispid;
  }
  return std::nullopt;
}

// Unlike DispidOfName, type names compare exactly, case included.
const InterfaceDesc* TypeLibrary::FindInterface(std::string_view name) const {
  for (const auto& i : interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

const CoclassDesc* TypeLibrary::FindCoclass(std::string_view name) const {
  for (const auto& c : coclasses) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const InterfaceDesc* TypeLibrary::DefaultInterface(const CoclassDesc& coclass) const {
  return FindInterface(coclass.defaultInterface);
}

namespace {

// Inherited functions of the base interfaces a dual interface may derive from.
int InheritedFunctionsOf(const std::string& base) {
  // Gives the base's own table length, three for IUnknown and seven for IDispatch. Any other base
  // gives -1, which ParseInterface rejects.
  if (base == "IUnknown") return 3;
  if (base == "IDispatch") return 7;
  return -1;
}

// Attributes in brackets: name -> argument text (empty for a flag), in order.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Returns the first attribute with that name in written order, or nullptr; the parser uses it only
// to check that a uuid was given.
const std::string* FindAttribute(const Attributes& attrs, std::string_view name) {
  for (const auto& [key, value] : attrs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Recursive descent over the text; every method consumes leading blanks and comments first.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  // Expects optional attributes, "library" and a name, then a braced body of importlib statements
  // and attributed interface or coclass declarations, each optionally followed by ';'.
  TypeLibrary Parse() {
    TypeLibrary lib;
    Attributes attrs = ParseAttributes();
    ExpectWord("library");
    lib.name = Identifier();
    // Attributes are applied only after the name is read, so a bad attribute is reported on the
    // line where the name ends.
    ApplyLibraryAttributes(lib, attrs);
    Expect('{');
    while (!Accept('}')) {
      // importlib is recognized by peeking before any attributes are read, so it must appear
      // without a bracketed list.
      if (PeekWord() == "importlib") {
        ExpectWord("importlib");
        lib.imports.push_back(ParseImport());
        Expect(';');
        continue;
      }
      Attributes typeAttrs = ParseAttributes();
      std::string keyword = Identifier();
      if (keyword == "interface") {
        lib.interfaces.push_back(ParseInterface(typeAttrs));
        lib.typeNames.push_back(lib.interfaces.back().name);
      } else if (keyword == "coclass") {
        lib.coclasses.push_back(ParseCoclass(typeAttrs));
        lib.typeNames.push_back(lib.coclasses.back().name);
      } else {
        Fail("expected interface or coclass, found '" + keyword + "'");
      }
      Accept(';');
    }
    Accept(';');
    SkipBlanks();
    if (m_pos != m_text.size()) Fail("text after the library");
    // Default interfaces are checked only after the whole body is read, so a coclass may name an
    // interface declared after it.
    for (const auto& c : lib.coclasses) {
      if (!c.defaultInterface.empty() && !lib.DefaultInterface(c)) {
        Fail("class " + c.name + " names an unknown default interface " + c.defaultInterface);
      }
    }
    return lib;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    int line = 1;
    // The line number is one plus the newlines before the current position.
    for (size_t i = 0; i < m_pos && i < m_text.size(); ++i) line += m_text[i] == '\n';
    throw TypeLibraryError("interface definition, line " + std::to_string(line) + ": " + what);
  }

  void SkipBlanks() {
    for (;;) {
      while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
      if (m_text.substr(m_pos, 2) == "//") {
        while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
      } else if (m_text.substr(m_pos, 2) == "/*") {
        size_t end = m_text.find("*/", m_pos + 2);
        if (end == std::string_view::npos) Fail("unterminated comment");
        m_pos = end + 2;
      } else {
        return;
      }
    }
  }

  // Consumes c only if it is the next non-blank character; otherwise the position stays just past
  // the blanks.
  bool Accept(char c) {
    SkipBlanks();
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  void Expect(char c) {
    if (!Accept(c)) Fail(std::string("expected '") + c + "'");
  }

  static bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  // Does not consume the word. It returns an empty view when the next character is not a letter,
  // digit or underscore, which ParseParam uses to test for an optional name.
  std::string_view PeekWord() {
    SkipBlanks();
    size_t end = m_pos;
    while (end < m_text.size() && IsWordChar(m_text[end])) ++end;
    return m_text.substr(m_pos, end - m_pos);
  }

  std::string Identifier() {
    std::string_view word = PeekWord();
    // A leading digit is refused, so a number cannot stand as a name.
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) Fail("expected a name");
    m_pos += word.size();
    return std::string(word);
  }

  void ExpectWord(std::string_view word) {
    // The whole word must match, so "libraryX" does not satisfy "library".
    if (PeekWord() != word) Fail("expected '" + std::string(word) + "'");
    m_pos += word.size();
  }

  // The text up to the closing parenthesis, strings kept whole.
  std::string RawArgument() {
    // Called after '(' is consumed. The first ')' outside double quotes ends it, without counting
    // nested parentheses, and surrounding whitespace is trimmed, so ( "a)b" ) yields "a)b" with
    // its quotes.
    std::string out;
    bool inString = false;
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      if (!inString && c == ')') {
        ++m_pos;
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        size_t start = 0;
        while (start < out.size() && std::isspace(static_cast<unsigned char>(out[start]))) ++start;
        return out.substr(start);
      }
      if (c == '"') inString = !inString;
      // A string may not run past the end of its line; text that ends before any ')' fails below.
      if (c == '\n' && inString) Fail("unterminated string");
      out += c;
      ++m_pos;
    }
    Fail("expected ')'");
  }

  Attributes ParseAttributes() {
    Attributes attrs;
    // With no opening bracket the list is empty. Otherwise it holds comma-separated names, each
    // with an optional parenthesized argument: [uuid(...), hidden] gives uuid with its text and
    // hidden with an empty value.
    if (!Accept('[')) return attrs;
    do {
      std::string name = Identifier();
      std::string value;
      if (Accept('(')) value = RawArgument();
      attrs.emplace_back(std::move(name), std::move(value));
    } while (Accept(','));
    Expect(']');
    return attrs;
  }

  std::string StringArgument(const std::string& raw) {
    // Only the outer quotes are removed, with nothing inside unescaped; a lone quote is too short
    // to pass.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') Fail("expected a quoted string: " + raw);
    return raw.substr(1, raw.size() - 2);
  }

  Guid GuidArgument(const std::string& raw) {
    auto g = Guid::Parse(raw);
    if (!g) Fail("malformed uuid: " + raw);
    return *g;
  }

  uint32_t NumberArgument(const std::string& raw) {
    if (raw.empty()) Fail("expected a number");
    size_t used = 0;
    unsigned long long v = 0;
    try {
      // Base 0 lets stoull read decimal, 0x hexadecimal and leading-zero octal; "0x10" gives 16
      // with used 4.
      v = std::stoull(raw, &used, 0);
    } catch (const std::exception&) {
      Fail("malformed number: " + raw);
    }
    // The whole text must be consumed and must fit 32 bits, so "12ab" fails with used 2 and
    // "0x100000000" fails on range.
    if (used != raw.size() || v > 0xFFFFFFFFull) Fail("malformed number: " + raw);
    return static_cast<uint32_t>(v);
  }

  void VersionArgument(const std::string& raw, uint16_t* major, uint16_t* minor) {
    // Splits at the first dot: "1.0" gives 1 and 0, "1" fails, and "1.2.3" fails because "2.3" is
    // not consumed whole.
    size_t dot = raw.find('.');
    if (dot == std::string::npos) Fail("malformed version: " + raw);
    uint32_t ma = NumberArgument(raw.substr(0, dot));
    uint32_t mi = NumberArgument(raw.substr(dot + 1));
    if (ma > 0xFFFF || mi > 0xFFFF) Fail("malformed version: " + raw);
    *major = static_cast<uint16_t>(ma);
    *minor = static_cast<uint16_t>(mi);
  }

  void ApplyLibraryAttributes(TypeLibrary& lib, const Attributes& attrs) {
    // Each known key overwrites its field, so a repeated key keeps its last value. Unknown keys
    // fail, a uuid is required, and the rest keep their struct defaults.
    for (const auto& [key, value] : attrs) {
      if (key == "uuid") {
        lib.libid = GuidArgument(value);
      } else if (key == "version") {
        VersionArgument(value, &lib.majorVersion, &lib.minorVersion);
      } else if (key == "lcid") {
        lib.lcid = NumberArgument(value);
      } else if (key == "helpstring") {
        lib.helpstring = StringArgument(value);
      } else if (key == "helpfile") {
        lib.helpfile = StringArgument(value);
      } else if (key == "helpcontext") {
        lib.helpcontext = NumberArgument(value);
      } else {
        Fail("unknown library attribute " + key);
      }
    }
    if (!FindAttribute(attrs, "uuid")) Fail("the library has no uuid");
  }

  // importlib("file", libid, major.minor): the file name as MIDL writes it, with the library it stands for.
  ImportedLibrary ParseImport() {
    Expect('(');
    // The argument is cut at every comma and each part trimmed, so importlib("x.tlb", {guid}, 2.0)
    // gives three parts.
    std::string raw = RawArgument();
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t comma = raw.find(',', start);
      std::string part = raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.erase(0, 1);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
      parts.push_back(part);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() != 3) Fail("importlib takes a file, a library identifier and a version");
    ImportedLibrary imp;
    imp.file = StringArgument(parts[0]);
    imp.libid = GuidArgument(parts[1]);
    VersionArgument(parts[2], &imp.majorVersion, &imp.minorVersion);
    return imp;
  }

  InterfaceDesc ParseInterface(const Attributes& attrs) {
    InterfaceDesc desc;
    desc.name = Identifier();
    for (const auto& [key, value] : attrs) {
      if (key == "uuid") {
        desc.iid = GuidArgument(value);
      } else if (key == "version") {
        VersionArgument(value, &desc.majorVersion, &desc.minorVersion);
      } else if (key == "odl") {
        desc.odl = true;
      } else if (key == "hidden") {
        desc.hidden = true;
      } else if (key == "dual") {
        desc.dual = true;
      } else if (key == "nonextensible") {
        desc.nonextensible = true;
      } else if (key == "oleautomation") {
        desc.oleautomation = true;
      } else {
        Fail("unknown interface attribute " + key);
      }
    }
    if (!FindAttribute(attrs, "uuid")) Fail("interface " + desc.name + " has no uuid");
    Expect(':');
    desc.base = Identifier();
    desc.inheritedFunctions = InheritedFunctionsOf(desc.base);
    if (desc.inheritedFunctions < 0) Fail("unknown base interface " + desc.base);
    Expect('{');
    while (!Accept('}')) {
      FuncDesc f = ParseFunction();
      // Table slots continue after the inherited ones: with an IDispatch base, the first declared
      // function gets index 7 and the next gets 8.
      f.tableIndex = desc.inheritedFunctions + static_cast<int>(desc.functions.size());
      for (const auto& other : desc.functions) {
        // pair holds when both are property accessors of the same name but different kinds, a get
        // with its put. Only such a pair may share a DISPID, and it must.
        bool pair = other.name == f.name && other.kind != f.kind && other.kind != kInvokeMethod &&
                    f.kind != kInvokeMethod;
        if (other.dispid == f.dispid && !pair) Fail(f.name + " repeats the DISPID of " + other.name);
        if (other.name == f.name && other.kind == f.kind) Fail(f.name + " is defined twice");
        if (pair && other.dispid != f.dispid) Fail("the accessors of " + f.name + " have different DISPIDs");
      }
      desc.functions.push_back(std::move(f));
    }
    return desc;
  }

  VarType ParseType() {
    std::string word = Identifier();
    if (word == "short") return VarType::I2;
    if (word == "long") return VarType::I4;
    if (word == "BSTR") return VarType::Bstr;
    // Fail does not return, so no value is needed after it.
    Fail("unsupported type " + word);
  }

  FuncDesc ParseFunction() {
    FuncDesc f;
    Attributes attrs = ParseAttributes();
    bool haveId = false;
    for (const auto& [key, value] : attrs) {
      if (key == "id") {
        // The cast turns values from 0x80000000 up into negative DISPIDs.
        f.dispid = static_cast<int32_t>(NumberArgument(value));
        haveId = true;
      } else if (key == "propget") {
        f.kind = kInvokePropertyGet;
      } else if (key == "propput") {
        f.kind = kInvokePropertyPut;
      } else {
        Fail("unknown function attribute " + key);
      }
    }
    if (!haveId) Fail("a function without id()");
    ExpectWord("HRESULT");
    f.name = Identifier();
    Expect('(');
    // An empty list "()" is accepted directly; otherwise parameters are read until no comma
    // follows.
    if (!Accept(')')) {
      do {
        f.params.push_back(ParseParam());
      } while (Accept(','));
      Expect(')');
    }
    Expect(';');
    size_t retvals = 0;
    for (size_t i = 0; i < f.params.size(); ++i) {
      if (!f.params[i].IsRetval()) continue;
      ++retvals;
      if (i + 1 != f.params.size()) Fail(f.name + ": the retval must be the last parameter");
    }
    if (retvals > 1) Fail(f.name + ": more than one retval");
    // A get takes only its retval, as in [id(1), propget] HRESULT Count([out, retval] long* n); a
    // put takes one non-retval value.
    if (f.kind == kInvokePropertyGet && (f.params.size() != 1 || retvals != 1)) {
      Fail(f.name + ": a property Get takes exactly its retval");
    }
    if (f.kind == kInvokePropertyPut && (f.params.size() != 1 || retvals != 0)) {
      Fail(f.name + ": a property Let takes exactly its value");
    }
    return f;
  }

  ParamDesc ParseParam() {
    ParamDesc p;
    Attributes attrs = ParseAttributes();
    for (const auto& [key, value] : attrs) {
      if (key == "in") {
        p.flags |= kParamIn;
      } else if (key == "out") {
        p.flags |= kParamOut;
      } else if (key == "retval") {
        p.flags |= kParamRetval;
      } else {
        Fail("unknown parameter attribute " + key);
      }
    }
    p.type = ParseType();
    // A '*' after the type marks a by-reference parameter. The name after it is optional, so
    // "long*" alone is accepted.
    p.byRef = Accept('*');
    std::string_view name = PeekWord();
    if (!name.empty()) p.name = Identifier();
    // These checks use the flags as written, before the default below, so [retval] without out, or
    // [out] without '*', fails.
    if (p.IsRetval() && (p.flags & kParamOut) == 0) Fail("a retval must be [out, retval]");
    if ((p.flags & kParamOut) && !p.byRef) Fail("an [out] parameter must be a pointer");
    // A parameter written with no attributes is taken as [in].
    if (p.flags == 0) p.flags = kParamIn;
    return p;
  }

  CoclassDesc ParseCoclass(const Attributes& attrs) {
    CoclassDesc desc;
    desc.name = Identifier();
    for (const auto& [key, value] : attrs) {
      if (key == "uuid") {
        desc.clsid = GuidArgument(value);
      } else if (key == "version") {
        VersionArgument(value, &desc.majorVersion, &desc.minorVersion);
      } else if (key == "noncreatable") {
        desc.creatable = false;
      } else if (key == "helpstring") {
        desc.helpstring = StringArgument(value);
      } else {
        Fail("unknown class attribute " + key);
      }
    }
    if (!FindAttribute(attrs, "uuid")) Fail("class " + desc.name + " has no uuid");
    Expect('{');
    // Each entry is "[default] interface Name;" and default is the only attribute allowed. A later
    // default replaces an earlier one, and only the default name is checked, by Parse afterwards.
    while (!Accept('}')) {
      Attributes itfAttrs = ParseAttributes();
      ExpectWord("interface");
      std::string itf = Identifier();
      Expect(';');
      for (const auto& [key, value] : itfAttrs) {
        if (key == "default") {
          desc.defaultInterface = itf;
        } else {
          Fail("unknown attribute " + key + " on a class's interface");
        }
      }
      desc.interfaces.push_back(std::move(itf));
    }
    return desc;
  }

  std::string_view m_text;
  size_t m_pos = 0;
};

}  // namespace

TypeLibrary ParseTypeLibrary(std::string_view idl) {
  // A fresh Parser serves each call, since its position is never reset. The result holds only
  // copied strings, so it does not refer to idl after return.
  return Parser(idl).Parse();
}

}  // namespace ondrel::platform
