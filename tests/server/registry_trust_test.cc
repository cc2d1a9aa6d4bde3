// Which registry a client lets decide what program it starts: one that others could have written (the file,
// its folder, its owner) is refused with a clear error, a server path never depends on the working directory,
// and registering writes through a temporary no one could have prepared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "ondrel/client.hpp"
#include "platform/automation_host.h"
#include "platform/registry.h"
#include "server/type_library.h"
#include "server_support.h"

namespace {

using namespace ondrel;

constexpr uid_t kNobody = 65534;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string RegistryText(const std::string& serverPath) {
  platform::Registry reg;
  reg.RegisterServer(server::OndrelTypeLibrary(), server::ClsOndClass(), serverPath, "Ondrel.idl");
  return reg.ToText();
}

// Creates the object through the client library; "" when it was made, else "number: description: detail".
std::string Create() {
  try {
    Link link = Link::Create();
    return "";
  } catch (const AutomationError& e) {
    return std::to_string(e.number()) + ": " + e.what();
  }
}

TEST(RegistryTrust, ARegistryOthersCouldHaveWrittenIsRefused) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& dir, const std::string& file)> prepare;
    const char* refusal;  // "" when the registry is used
  };
  const Case cases[] = {
      {"the user's file in the user's folder", false, [](auto&, auto&) {}, ""},
      {"a file anyone may write", false, [](auto&, auto& file) { chmod(file.c_str(), 0666); },
       "it can be written by other users."},
      {"a file another group may write", true,
       [](auto&, auto& file) {
         chmod(file.c_str(), 0664);
         ASSERT_EQ(chown(file.c_str(), static_cast<uid_t>(-1), kNobody), 0);
       },
       "it can be written by other users."},
      {"a file of another user", true,
       [](auto&, auto& file) { ASSERT_EQ(chown(file.c_str(), kNobody, static_cast<gid_t>(-1)), 0); },
       "it can be written by other users."},
      {"a folder anyone may write", false, [](auto& dir, auto&) { chmod(dir.c_str(), 0777); },
       "can be written by other users."},
      {"a shared folder with the sticky bit", false, [](auto& dir, auto&) { chmod(dir.c_str(), 01777); },
       "can be written by other users."},
      {"a link in the user's folder to a file in a shared one", false,
       [](auto& dir, auto& file) {
         const std::string shared = dir + "/shared";
         mkdir(shared.c_str(), 0777);
         chmod(shared.c_str(), 0777);
         rename(file.c_str(), (shared + "/registry").c_str());
         symlink((shared + "/registry").c_str(), file.c_str());
       },
       "/shared can be written by other users."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;  // only root can give a file away
    test::TempDir top;
    const std::string dir = top.Path() + "/config";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/registry";
    Write(file, RegistryText(ONDREL_SERVER_PATH));
    chmod(file.c_str(), 0644);
    c.prepare(dir, file);
    setenv("ONDREL_REGISTRY", file.c_str(), 1);
    const std::string outcome = Create();
    if (*c.refusal == '\0') {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_EQ(outcome.rfind(std::to_string(hr::kAccessDenied) + ": Access is denied.: The registry " +
                                  file + " is not used: ",
                              0),
                0u)
          << outcome;
      EXPECT_NE(outcome.find(c.refusal), std::string::npos) << outcome;
    }
    chmod(dir.c_str(), 0700);
  }
  unsetenv("ONDREL_REGISTRY");
}

// A server named by a relative path is found below the registry's own folder, never in the working directory;
// a registry that is not a file has no folder, and its relative path is refused.
TEST(RegistryTrust, TheWorkingDirectoryNeverChoosesTheServer) {
  test::TempDir top;
  const std::string marker = top.Path() + "/ran";
  const std::string cwd = top.Path() + "/cwd";
  const std::string conf = top.Path() + "/conf";
  mkdir(cwd.c_str(), 0700);
  mkdir(conf.c_str(), 0700);
  // A program of the server's name where the client happens to work.
  Write(cwd + "/ondrel-server", "#!/bin/sh\ntouch " + marker + "\n");
  chmod((cwd + "/ondrel-server").c_str(), 0755);
  Write(conf + "/registry", RegistryText("ondrel-server"));
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  setenv("ONDREL_REGISTRY", "../conf/registry", 1);
  const std::string fromFile = Create();
  platform::ServerProcess process;
  std::string detail;
  const int32_t fromText = platform::ActivateServer(
      platform::Registry::FromText(RegistryText("ondrel-server")), "Ondrel.clsOnd", &process, &detail);
  ASSERT_EQ(chdir(here), 0);
  unsetenv("ONDREL_REGISTRY");

  EXPECT_EQ(fromFile, std::to_string(hr::kServerExecFailure) + ": Server execution failed.");
  EXPECT_EQ(fromText, hr::kServerExecFailure);
  EXPECT_EQ(detail, "The server path \"ondrel-server\" is not absolute.");
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the working directory's program ran";
}

// Registering replaces the file through a temporary of an unpredictable name: a symbolic link planted where a
// predictable one would go is neither followed nor put in the registry's place.
TEST(RegistryTrust, RegisteringFollowsNoPlantedLink) {
  test::TempDir dir;
  const std::string file = dir.Path() + "/registry";
  const std::string victim = dir.Path() + "/victim";
  Write(victim, "untouched\n");
  // The name the temporary had when it was this process's id.
  ASSERT_EQ(symlink(victim.c_str(), (dir.Path() + "/.registry." + std::to_string(getpid())).c_str()), 0);
  platform::Registry reg = platform::Registry::FromText(RegistryText("/usr/bin/ondrel-server"));
  ASSERT_TRUE(reg.Save(file));

  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "untouched\n");
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(platform::Registry::FromFile(file).LocalServer(server::ClsOndClass().clsid),
            "/usr/bin/ondrel-server");
}

}  // namespace
