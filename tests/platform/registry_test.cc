#include "platform/automation/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClsid = "{06DBBB17-1B0E-11D0-BA22-BAB54AB57B5C}";

// Registry lines for the class: its ProgID, and its server when one is given.
std::string ClassLines(const std::string& server) {
  std::string text = std::string("Ondrel.clsOnd\\CLSID = ") + kClsid + "\n";
  if (!server.empty()) text += std::string("CLSID\\") + kClsid + "\\LocalServer32 = " + server + "\n";
  return text;
}

// A scratch directory standing for the user's home, with $ONDREL_REGISTRY and $XDG_CONFIG_HOME cleared while
// a test runs.
class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/ondrel-registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    m_dir = templ;
    Save("ONDREL_REGISTRY");
    Save("XDG_CONFIG_HOME");
    Save("HOME");
    unsetenv("ONDREL_REGISTRY");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", m_dir.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(m_dir);
  }
  void Save(const std::string& name) {
    const char* v = getenv(name.c_str());
    m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::string Write(const std::string& relative, const std::string& text) {
    const std::string path = m_dir + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::string User() const { return m_dir + "/.config/ondrel/registry"; }

  std::string m_dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The class is looked up in the first registry that defines it, so a registry that exists without it (a
// user's file that unregistering left behind, one for other classes) does not hide the ones after it.
TEST_F(RegistryFiles, TheFirstRegistryThatDefinesTheClassIsUsed) {
  const std::string commentOnly = "# Ondrel automation registry: one \"key = value\" per line.\n";
  struct Case {
    const char* what;
    std::string env;            // text of $ONDREL_REGISTRY's file ("" for none)
    std::string user;           // text of the user's file ("" for none)
    std::string first, second;  // texts of the two default files ("" for none)
    std::string expectServer;   // the server the class resolves to ("" for none)
  };
  const Case cases[] = {
      {"the user's file holds only a comment", "", commentOnly, ClassLines("/opt/a/ondrel-server"), "",
       "/opt/a/ondrel-server"},
      {"$ONDREL_REGISTRY names other classes only",
       "Other.cls\\CLSID = {11111111-2222-3333-4444-555555555555}\n", ClassLines("/home/u/ondrel-server"),
       ClassLines("/opt/a/ondrel-server"), "", "/home/u/ondrel-server"},
      {"$ONDREL_REGISTRY defines it", ClassLines("/srv/ondrel-server"), ClassLines("/home/u/ondrel-server"),
       ClassLines("/opt/a/ondrel-server"), "", "/srv/ondrel-server"},
      {"the first default knows the ProgID but has no server", "", "", ClassLines(""),
       ClassLines("/opt/b/ondrel-server"), "/opt/b/ondrel-server"},
      {"no registry defines it", "", commentOnly, commentOnly, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    if (!c.env.empty()) {
      setenv("ONDREL_REGISTRY", Write("env/registry", c.env).c_str(), 1);
    } else {
      unsetenv("ONDREL_REGISTRY");
    }
    if (!c.user.empty()) Write(".config/ondrel/registry", c.user);
    std::vector<std::string> defaults = {m_dir + "/a/registry", m_dir + "/b/registry"};
    if (!c.first.empty()) Write("a/registry", c.first);
    if (!c.second.empty()) Write("b/registry", c.second);

    for (const std::string name : {"Ondrel.clsOnd", kClsid}) {
      Registry reg = Registry::ForClass(defaults, name);
      auto clsid = reg.ClsidOf(name);
      auto server = clsid ? reg.LocalServer(*clsid) : std::nullopt;
      EXPECT_EQ(server.value_or(""), c.expectServer) << name;
    }
  }
}

// An installed tree names its server and definition relative to the registry's directory, so that the tree
// works wherever it is moved.
TEST_F(RegistryFiles, RelativePathsLeadFromTheRegistrysDirectory) {
  const std::string path = Write("prefix/share/ondrel/registry", ClassLines("../../bin/ondrel-server"));
  Registry reg = Registry::FromFile(path);
  EXPECT_EQ(reg.LocalServer(*Guid::Parse(kClsid)).value_or(""),
            m_dir + "/prefix/share/ondrel/../../bin/ondrel-server");
  Registry absolute = Registry::FromText(ClassLines("/usr/bin/ondrel-server"));
  EXPECT_EQ(absolute.LocalServer(*Guid::Parse(kClsid)).value_or(""), "/usr/bin/ondrel-server");
}

// Saving a registry with no entries left removes its file instead of leaving one that holds only a comment.
TEST_F(RegistryFiles, AnEmptiedRegistryRemovesItsFile) {
  const std::string path = Write("reg/registry", ClassLines("/opt/a/ondrel-server") + "Other.cls = x\n");
  Registry reg = Registry::FromFile(path);
  reg.RemoveTree("Ondrel.clsOnd");
  reg.RemoveTree(std::string("CLSID\\") + kClsid);
  ASSERT_TRUE(reg.Save(path));
  EXPECT_EQ(Registry::FromFile(path).Get("other.cls").value_or(""), "x");
  reg.RemoveTree("Other.cls");
  ASSERT_TRUE(reg.Save(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(reg.Save(path));  // nothing to remove is no failure
}

}  // namespace
}  // namespace ondrel::platform
