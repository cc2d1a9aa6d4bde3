/*
 * Reads and writes a flat "key = value" registry whose backslash-separated keys name paths below a
 * classes root, and finds the class servers and type libraries recorded in it. Keys are stored
 * folded to lowercase for lookup, but each entry keeps the case it was last written with so that
 * saving reproduces it. Loading records a refusal reason when anyone other than the user or root
 * could change the file, its folder or the folders above them. Lookup goes from ProgID to CLSID to
 * the LocalServer32 or type library path, with relative paths joined to the registry's folder.
 * Registering adds a class's entries, unregistering removes their subtrees, and Save replaces the
 * file through a renamed temporary.
 */
#include "platform/automation/registry.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ondrel::platform {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool Exists(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// Without a slash the folder is "."; for "/x" the result is "", which callers turn into "/".
std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The environment, except for a privileged (set-user-ID) program: its user must not choose what it starts.
const char* Environment(const char* name) {
  // An empty value counts as unset, so an empty variable never becomes a path.
  const char* value = secure_getenv(name);
  return value && *value ? value : nullptr;
}

// The user's own group in the manner of user private groups: named as the user, with no other members.
bool OwnGroup(gid_t gid) {
  // A group with no listed members passes; any listed member other than the user makes it shared.
  if (gid != getegid()) return false;
  const passwd* user = getpwuid(geteuid());
  const group* grp = getgrgid(gid);
  if (!user || !grp || std::strcmp(user->pw_name, grp->gr_name) != 0) return false;
  for (char** member = grp->gr_mem; member && *member; ++member) {
    if (std::strcmp(*member, user->pw_name) != 0) return false;
  }
  return true;
}

// Whether someone other than the user (or root) can change what this file or folder holds.
bool WritableByOthers(const struct stat& st) {
  // A file owned by anyone but the user or root counts as writable by others whatever its mode
  // bits say.
  if (st.st_uid != geteuid() && st.st_uid != 0) return true;
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && !OwnGroup(st.st_gid);
}

// "" when no one but the user or root can change the folder's entries; else why not. Above the folder
// itself, a shared folder with the sticky bit (/tmp) is accepted: others cannot rename what is ours in it.
std::string UnsafeFolder(std::string dir) {
  // Only the registry's own folder is judged strictly. For /tmp/x/registry, /tmp/x must not be
  // writable by others, while /tmp may be if it has the sticky bit; then / is checked and the walk
  // ends.
  bool immediate = true;
  for (;;) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "its folder " + dir + " cannot be examined";
    if (WritableByOthers(st) && (immediate || !(st.st_mode & S_ISVTX))) {
      return "the folder " + dir + " can be written by other users";
    }
    if (dir == "/") return "";
    dir = Dirname(dir);
    // Dirname("/tmp") is "", so the walk still reaches "/" and ends there.
    if (dir.empty()) dir = "/";
    immediate = false;
  }
}

std::string AbsoluteDir(const std::string& path) {
  char* real = realpath(Dirname(path).c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

std::string Registry::Unsafe(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a symbolic link that leads nowhere still counts as present and is
  // refused below, not ignored.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return "";  // missing: nothing to obey
  const std::string why = "The registry " + path + " is not used: ";
  // The folder that holds the name, and the file (and its folder) the name leads to.
  const std::string dir = AbsoluteDir(path);
  // The folder that holds the name is checked first, since whoever can write there could replace
  // the name itself; then the name is followed through any links and the real file and its folders
  // are checked.
  if (dir.empty()) return why + "its folder cannot be examined";
  if (std::string folder = UnsafeFolder(dir); !folder.empty()) return why + folder + ".";
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return why + "it cannot be examined.";
  const std::string target = real;
  std::free(real);
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return why + "it is not a regular file.";
  if (WritableByOthers(st)) return why + "it can be written by other users.";
  if (std::string folder = UnsafeFolder(Dirname(target).empty() ? "/" : Dirname(target)); !folder.empty()) {
    return why + folder + ".";
  }
  return "";
}

std::string Registry::Fold(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Registry::Candidates(const std::vector<std::string>& defaultPaths) {
  std::vector<std::string> out;
  // Order: $ONDREL_REGISTRY, then the user's config file (XDG_CONFIG_HOME, else HOME), then the
  // non-empty defaults.
  if (const char* env = Environment("ONDREL_REGISTRY")) out.emplace_back(env);
  if (const char* xdg = Environment("XDG_CONFIG_HOME")) {
    out.push_back(std::string(xdg) + "/ondrel/registry");
  } else if (const char* home = Environment("HOME")) {
    out.push_back(std::string(home) + "/.config/ondrel/registry");
  }
  for (const auto& p : defaultPaths) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::string Registry::Locate(const std::vector<std::string>& defaultPaths) {
  auto candidates = Candidates(defaultPaths);
  // An explicit $ONDREL_REGISTRY is used even before it exists, so that registering can create it.
  if (const char* env = Environment("ONDREL_REGISTRY")) return env;
  for (const auto& c : candidates) {
    if (Exists(c)) return c;
  }
  // When no candidate exists, the first one is returned so that registering creates the file
  // there.
  return candidates.empty() ? std::string() : candidates.front();
}

Registry Registry::Load(const std::vector<std::string>& defaultPaths) {
  return FromFile(Locate(defaultPaths));
}

Registry Registry::ForClass(const std::vector<std::string>& defaultPaths, std::string_view progIdOrClsid) {
  // Prefers the first existing registry with a local server for the class, then the first one that
  // only maps the name to a CLSID, and otherwise falls back to Load.
  std::optional<Registry> knowsClass;
  for (const auto& path : Candidates(defaultPaths)) {
    if (!Exists(path)) continue;
    Registry reg = FromFile(path);
    auto clsid = reg.ClsidOf(progIdOrClsid);
    if (!clsid) continue;
    if (reg.LocalServer(*clsid)) return reg;
    if (!knowsClass) knowsClass = std::move(reg);
  }
  return knowsClass ? std::move(*knowsClass) : Load(defaultPaths);
}

Registry Registry::FromFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A missing or unreadable file yields an empty registry; its path, folder and refusal are still
  // recorded.
  if (in) text << in.rdbuf();
  Registry reg = FromText(text.str());
  reg.m_path = path;
  reg.m_dir = AbsoluteDir(path);
  reg.m_refusal = Unsafe(path);
  return reg;
}

Registry Registry::FromText(std::string_view text) {
  Registry reg;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also drops a trailing '\r', so CRLF files read the same as LF files.
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    // The value is everything after the first '=', so values may contain '='. A key repeated in
    // any case keeps only its last value.
    if (!key.empty()) reg.Set(key, Trim(std::string_view(line).substr(eq + 1)));
  }
  return reg;
}

std::optional<std::string> Registry::Get(std::string_view key) const {
  auto it = m_values.find(Fold(key));
  if (it == m_values.end()) return std::nullopt;
  return it->second.second;
}

void Registry::Set(const std::string& key, const std::string& value) {
  // The map is keyed by the folded key and holds the key as written, replacing both on every Set.
  m_values[Fold(key)] = {key, value};
}

void Registry::RemoveTree(std::string_view prefix) {
  std::string folded = Fold(prefix);
  for (auto it = m_values.begin(); it != m_values.end();) {
    const std::string& k = it->first;
    // Matching stops at a '\' boundary: removing "CLSID\{A}" removes "clsid\{a}\localserver32" but
    // not "clsid\{a}b".
    bool below = k == folded || (k.size() > folded.size() && k.compare(0, folded.size(), folded) == 0 &&
                                 k[folded.size()] == '\\');
    it = below ? m_values.erase(it) : std::next(it);
  }
}

std::string Registry::ToText() const {
  std::string out =
      "# Ondrel automation registry: one \"key = value\" per line, keys below the classes root.\n";
  // Entries come out in folded-key order, so saved files are sorted regardless of insertion order.
  for (const auto& [folded, kv] : m_values) out += kv.first + " = " + kv.second + "\n";
  return out;
}

bool Registry::Save(const std::string& path) const {
  // An empty registry deletes the file, and a file that is already absent counts as success.
  if (m_values.empty()) return std::remove(path.c_str()) == 0 || errno == ENOENT;
  std::string dir = Dirname(path);
  // Create the directory chain (the user's ~/.config/ondrel may not exist yet).
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    std::string part = dir.substr(0, slash);
    if (!part.empty() && !Exists(part)) ::mkdir(part.c_str(), 0755);
  }
  // A temporary of a name no one can guess or prepare (a symbolic link planted under a predictable name would
  // be followed), renamed over the file once complete.
  std::string tmp = dir + "/." + Basename(path) + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  const std::string text = ToText();
  // mkstemp creates the file with mode 0600; the registry is made readable by everyone.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close is checked too, since a write error can surface only at close; the temporary is renamed
  // only when every step succeeded, so readers see the old file or the complete new one.
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<Guid> Registry::ClsidOf(std::string_view progIdOrClsid) const {
  // A leading '{' is parsed as a CLSID directly and is never looked up, so it need not be
  // registered in this file.
  if (!progIdOrClsid.empty() && progIdOrClsid.front() == '{') return Guid::Parse(progIdOrClsid);
  auto clsid = Get(std::string(progIdOrClsid) + "\\CLSID");
  if (!clsid) return std::nullopt;
  return Guid::Parse(*clsid);
}

std::optional<std::string> Registry::LocalServer(const Guid& clsid) const {
  auto path = Get("CLSID\\" + clsid.ToString() + "\\LocalServer32");
  if (!path) return path;
  return Resolve(*path);
}

std::string Registry::Resolve(const std::string& path) const {
  // Below the registry's folder as it was when read, never the working directory of the moment.
  if (path.empty() || path.front() == '/' || m_dir.empty()) return path;
  return m_dir + "/" + path;
}

std::optional<std::string> Registry::TypeLibraryPath(const Guid& clsid) const {
  auto libid = Get("CLSID\\" + clsid.ToString() + "\\TypeLib");
  auto version = Get("CLSID\\" + clsid.ToString() + "\\Version");
  if (!libid || !version) return std::nullopt;
  // For example "TypeLib\{libid}\1.0\0\linux", where the version is the class's Version entry.
  auto path = Get("TypeLib\\" + *libid + "\\" + *version + "\\0\\linux");
  if (!path) return path;
  return Resolve(*path);
}

void Registry::RegisterServer(const TypeLibrary& lib, const CoclassDesc& coclass,
                              const std::string& serverPath, const std::string& typeLibraryPath) {
  // The ProgID is "<library>.<coclass>", and a library 1.0 gives the version "1.0".
  const std::string progId = lib.name + "." + coclass.name;
  const std::string clsid = coclass.clsid.ToString();
  const std::string libid = lib.libid.ToString();
  const std::string version = std::to_string(lib.majorVersion) + "." + std::to_string(lib.minorVersion);
  const std::string classKey = "CLSID\\" + clsid;
  Set(progId, coclass.helpstring);
  Set(progId + "\\CLSID", clsid);
  Set(classKey, coclass.helpstring);
  Set(classKey + "\\ProgID", progId);
  Set(classKey + "\\LocalServer32", serverPath);
  Set(classKey + "\\TypeLib", libid);
  Set(classKey + "\\Version", version);
  const std::string libKey = "TypeLib\\" + libid + "\\" + version;
  Set(libKey, lib.helpstring);
  Set(libKey + "\\0\\linux", typeLibraryPath);
  Set(libKey + "\\FLAGS", "0");
  Set(libKey + "\\HELPDIR", Dirname(typeLibraryPath));
  Set(libKey + "\\HELPFILE", lib.helpfile);
  if (const InterfaceDesc* itf = lib.DefaultInterface(coclass)) {
    const std::string itfKey = "Interface\\" + itf->iid.ToString();
    Set(itfKey, itf->name);
    // Marshalled by the type-library marshaller, from this library.
    Set(itfKey + "\\ProxyStubClsid32", "{00020424-0000-0000-C000-000000000046}");
    Set(itfKey + "\\TypeLib", libid);
    Set(itfKey + "\\TypeLib\\Version", version);
  }
}

void Registry::UnregisterServer(const TypeLibrary& lib, const CoclassDesc& coclass) {
  RemoveTree(lib.name + "." + coclass.name);
  RemoveTree("CLSID\\" + coclass.clsid.ToString());
  // Removes every version recorded under the library, not only the current one.
  RemoveTree("TypeLib\\" + lib.libid.ToString());
  if (const InterfaceDesc* itf = lib.DefaultInterface(coclass))
    RemoveTree("Interface\\" + itf->iid.ToString());
}

}  // namespace ondrel::platform
