// Where clients find automation classes: a small text registry of "key = value" lines, the keys being paths
// in the manner of the classes root of an automation system (ProgID\CLSID, CLSID\{...}\LocalServer32,
// TypeLib\{...}\...).
//
// The registry used is the first of these that exists: the file named by $ONDREL_REGISTRY; the user's
// $XDG_CONFIG_HOME/ondrel/registry (~/.config/ondrel/registry); then the defaults a client library was built
// with (the build tree's ondrel-registry, then the installed share/ondrel/registry). Keys compare without
// regard to case.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/typelib.h"

namespace ondrel::platform {

class Registry {
 public:
  // The file that Load reads for these defaults: the first candidate that exists, else the first candidate.
  static std::string Locate(const std::vector<std::string>& defaultPaths);
  static std::vector<std::string> Candidates(const std::vector<std::string>& defaultPaths);
  // Reads a registry file; a missing file gives an empty registry.
  static Registry Load(const std::vector<std::string>& defaultPaths);
  static Registry FromFile(const std::string& path);
  static Registry FromText(std::string_view text);

  std::optional<std::string> Get(std::string_view key) const;
  void Set(const std::string& key, const std::string& value);
  // Removes every key equal to prefix or below it.
  void RemoveTree(std::string_view prefix);
  std::string ToText() const;
  // Writes the whole registry to a file (through a temporary and a rename); false on failure.
  bool Save(const std::string& path) const;
  const std::string& Path() const { return m_path; }
  bool Empty() const { return m_values.empty(); }

  // The class for "{CLSID}" or a ProgID.
  std::optional<Guid> ClsidOf(std::string_view progIdOrClsid) const;
  std::optional<std::string> LocalServer(const Guid& clsid) const;
  // The definition file of the type library of a class.
  std::optional<std::string> TypeLibraryPath(const Guid& clsid) const;

  // Adds the entries of one class with a local server: ProgID (library.class), CLSID, server, type library
  // with its help directory and file, and the default interface.
  void RegisterServer(const TypeLibrary& lib, const CoclassDesc& coclass, const std::string& serverPath,
                      const std::string& typeLibraryPath);
  void UnregisterServer(const TypeLibrary& lib, const CoclassDesc& coclass);

 private:
  static std::string Fold(std::string_view key);
  // folded key -> (key as written, value)
  std::map<std::string, std::pair<std::string, std::string>> m_values;
  std::string m_path;
};

}  // namespace ondrel::platform
