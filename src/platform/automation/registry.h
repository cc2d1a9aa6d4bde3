// Where clients find automation classes: a small text registry of "key = value" lines, the keys being paths
// in the manner of the classes root of an automation system (ProgID\CLSID, CLSID\{...}\LocalServer32,
// TypeLib\{...}\...).
//
// The registries, in order: the file named by $ONDREL_REGISTRY; the user's $XDG_CONFIG_HOME/ondrel/registry
// (~/.config/ondrel/registry); then the defaults a client was built or installed with (the build tree's
// ondrel-registry, the installed share/ondrel/registry). A class is looked up in the first of them that
// defines it, so a registry that exists but lacks the class (a user's file emptied by -UnregServer, one
// naming other classes) does not hide the others. Keys compare without regard to case. A set-user-ID program
// ignores the environment and uses only the defaults.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/typelib.h"

namespace ondrel::platform {

class Registry {
 public:
  // The file that Load reads for these defaults: the first candidate that exists, else the first candidate.
  static std::string Locate(const std::vector<std::string>& defaultPaths);
  static std::vector<std::string> Candidates(const std::vector<std::string>& defaultPaths);
  // Reads a registry file; a missing file gives an empty registry.
  static Registry Load(const std::vector<std::string>& defaultPaths);
  // The first registry that defines the class ("{CLSID}" or a ProgID) with a local server; else the first
  // that knows the ProgID (so that activation reports the class as not registered); else what Load gives.
  static Registry ForClass(const std::vector<std::string>& defaultPaths, std::string_view progIdOrClsid);
  // Reads a registry file. One that others than the user (or root) could have written, or that sits in a
  // folder they can write, is read but refused: Refusal() says why, and activation starts nothing from it.
  static Registry FromFile(const std::string& path);
  // Why the file at path may not decide what a client starts ("" when it may, or when it does not exist).
  static std::string Unsafe(const std::string& path);
  const std::string& Refusal() const { return m_refusal; }
  static Registry FromText(std::string_view text);

  std::optional<std::string> Get(std::string_view key) const;
  void Set(const std::string& key, const std::string& value);
  // Removes every key equal to prefix or below it.
  void RemoveTree(std::string_view prefix);
  std::string ToText() const;
  // Writes the whole registry to a file (through a temporary and a rename); false on failure. A registry with
  // no entries left removes the file instead, so that no empty file stays behind.
  bool Save(const std::string& path) const;
  const std::string& Path() const { return m_path; }
  bool Empty() const { return m_values.empty(); }

  // The class for "{CLSID}" or a ProgID.
  std::optional<Guid> ClsidOf(std::string_view progIdOrClsid) const;
  // The server and the definition file of the type library of a class. A path written relative stands for one
  // below the registry file's own directory, so an installed tree (registry, server, definition) can be moved
  // as a whole.
  std::optional<std::string> LocalServer(const Guid& clsid) const;
  std::optional<std::string> TypeLibraryPath(const Guid& clsid) const;

  // Adds the entries of one class with a local server: ProgID (library.class), CLSID, server, type library
  // with its help directory and file, and the default interface.
  void RegisterServer(const TypeLibrary& lib, const CoclassDesc& coclass, const std::string& serverPath,
                      const std::string& typeLibraryPath);
  void UnregisterServer(const TypeLibrary& lib, const CoclassDesc& coclass);

 private:
  static std::string Fold(std::string_view key);
  std::string Resolve(const std::string& path) const;
  // folded key -> (key as written, value)
  std::map<std::string, std::pair<std::string, std::string>> m_values;
  std::string m_path;
  std::string m_dir;  // the file's folder as an absolute path, when read from a file
  std::string m_refusal;
};

}  // namespace ondrel::platform
