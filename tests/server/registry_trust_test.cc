// Which registry a client lets decide what program it starts: one that others could have written (the file,
// its folder, its owner) is refused with a clear error, a server path never depends on the working directory,
// registering writes through a temporary no one could have prepared, and a set-user-ID client lets no
// environment choose.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "interface/type_library.h"
#include "ondrel/client.hpp"
#include "platform/automation/host.h"
#include "platform/automation/registry.h"
#include "server_support.h"

namespace {

using namespace ondrel;

constexpr uid_t kNobody = 65534;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string RegistryText(const std::string& serverPath) {
  platform::Registry reg;
  reg.RegisterServer(interface::OndrelTypeLibrary(), interface::ClsOndClass(), serverPath, "Ondrel.idl");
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
  std::string notChecked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) {  // only root can give a file away
      notChecked += std::string(notChecked.empty() ? "" : "; ") + c.what;
      continue;
    }
    test::TempDir top;
    const std::string dir = top.path() + "/config";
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
  if (!notChecked.empty()) GTEST_SKIP() << "only root can give a file away; not checked: " << notChecked;
}

// A server named by a relative path is found below the registry's own folder, never in the working directory;
// a registry that is not a file has no folder, and its relative path is refused.
TEST(RegistryTrust, TheWorkingDirectoryNeverChoosesTheServer) {
  test::TempDir top;
  const std::string marker = top.path() + "/ran";
  const std::string cwd = top.path() + "/cwd";
  const std::string conf = top.path() + "/conf";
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
  const std::string file = dir.path() + "/registry";
  const std::string victim = dir.path() + "/victim";
  Write(victim, "untouched\n");
  // The name the temporary had when it was this process's id.
  ASSERT_EQ(symlink(victim.c_str(), (dir.path() + "/.registry." + std::to_string(getpid())).c_str()), 0);
  platform::Registry reg = platform::Registry::FromText(RegistryText("/usr/bin/ondrel-server"));
  ASSERT_TRUE(reg.Save(file));

  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "untouched\n");
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(platform::Registry::FromFile(file).LocalServer(interface::ClsOndClass().clsid),
            "/usr/bin/ondrel-server");
}

// Runs a program as the unprivileged user with only the given environment; its standard output and error.
std::string RunAsNobody(const std::string& program, const std::vector<std::string>& environment) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    execve(argv[0], argv, env.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd p{out[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 1000) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  kill(pid, SIGKILL);  // only when it overran: it has ended once its output closed
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// A set-user-ID client runs with its owner's rights for whoever starts it: the variables that user passes
// ($ONDREL_REGISTRY, $XDG_CONFIG_HOME, $HOME) must not choose the program it starts, and it starts the one
// the registry installed beside it names. The very same program without the bit honours each of them.
TEST(RegistryTrust, ASetUserIdClientIgnoresTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a set-user-ID program and run it as another user";
  test::TempDir top;
  struct statvfs fs;
  ASSERT_EQ(statvfs(top.path().c_str(), &fs), 0);
  if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << top.path() << " is on a file system mounted nosuid";
  const std::string root = top.path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  // Each stand-in server leaves a mark here and ends, whichever user it runs as.
  const std::string marks = root + "/marks";
  ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
  ASSERT_EQ(chmod(marks.c_str(), 01777), 0);
  auto server = [](const std::string& path, const std::string& mark) {
    Write(path, "#!/bin/sh\n: > " + mark + "\n");
    chmod(path.c_str(), 0755);
  };

  // Installed as a prefix would be: PREFIX/bin/probe finds PREFIX/share/ondrel/registry, all root's.
  for (const char* dir : {"/bin", "/share", "/share/ondrel"}) ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
  const std::string probe = root + "/bin/probe";
  std::filesystem::copy_file(ONDREL_REGISTRY_PROBE, probe);
  const std::string installed = root + "/share/ondrel/registry";
  server(root + "/bin/installed-server", marks + "/installed");
  Write(installed, RegistryText(root + "/bin/installed-server"));
  chmod(installed.c_str(), 0644);

  // The user's own folder: a registry in each place the environment can name, all naming the user's program.
  const std::string user = root + "/user";
  for (const char* dir : {"", "/xdg", "/xdg/ondrel", "/home", "/home/.config", "/home/.config/ondrel"}) {
    ASSERT_EQ(mkdir((user + dir).c_str(), 0700), 0);
  }
  server(user + "/server", marks + "/user");
  for (const char* file : {"/registry", "/xdg/ondrel/registry", "/home/.config/ondrel/registry"}) {
    Write(user + file, RegistryText(user + "/server"));
    chmod((user + file).c_str(), 0644);
  }
  ASSERT_EQ(chown(user.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(user)) {
    ASSERT_EQ(chown(entry.path().c_str(), kNobody, kNobody), 0);
  }

  struct Case {
    std::string variable;  // NAME=VALUE
    std::string registry;  // the registry it names
  };
  const Case cases[] = {
      {"ONDREL_REGISTRY=" + user + "/registry", user + "/registry"},
      {"XDG_CONFIG_HOME=" + user + "/xdg", user + "/xdg/ondrel/registry"},
      {"HOME=" + user + "/home", user + "/home/.config/ondrel/registry"},
  };
  for (const auto& c : cases) {
    for (const bool setUserId : {false, true}) {
      SCOPED_TRACE(c.variable + (setUserId ? ", set-user-ID" : ", plain"));
      std::filesystem::remove(marks + "/installed");
      std::filesystem::remove(marks + "/user");
      ASSERT_EQ(chmod(probe.c_str(), setUserId ? 04755 : 0755), 0);
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", c.variable};
      for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(sanitizer)) env.push_back(std::string(sanitizer) + "=" + value);
      }
      const std::string output = RunAsNobody(probe, env);
      const std::string chosen = setUserId ? root + "/bin/../share/ondrel/registry" : c.registry;
      EXPECT_EQ(output.rfind("registry " + chosen + "\n", 0), 0u) << output;
      EXPECT_EQ(std::filesystem::exists(marks + "/user"), !setUserId) << output;
      EXPECT_EQ(std::filesystem::exists(marks + "/installed"), setUserId) << output;
    }
  }
}

}  // namespace
