// What a program started by ours inherits: a server started for an object, a tool started by the demo's
// helper. An application's descriptors without close-on-exec (a file held open past its deletion, a listening
// socket, a pipe) must not reach it; it keeps standard input, output and error and what it is handed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "ondrel/client.hpp"
#include "server_support.h"
#include "tool_process.h"

namespace {

using namespace ondrel;

struct Held {
  std::string what;
  int fd;
};

// The objects (device, inode) behind a process's descriptors, and which numbers it has.
std::set<std::pair<dev_t, ino_t>> ObjectsOf(pid_t pid, std::set<int>* numbers) {
  std::set<std::pair<dev_t, ino_t>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0) out.insert({st.st_dev, st.st_ino});
    numbers->insert(std::stoi(entry.path().filename().string()));
  }
  return out;
}

TEST(StartedPrograms, InheritOnlyWhatTheyAreHanded) {
  test::TempDir dir;
  setenv("ONDREL_REGISTRY", ONDREL_TEST_REGISTRY, 1);
  setenv("ONDREL_PORT_DIR", dir.path().c_str(), 1);

  // Opened the way careless application code does: no close-on-exec anywhere.
  const std::string deleted = dir.path() + "/held-open";
  const int file = open(deleted.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  unlink(deleted.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = dir.path() + "/listening";
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const Held held[] = {{"deleted file", file},
                       {"listening socket", listener},
                       {"pipe read end", pipeFds[0]},
                       {"pipe write end", pipeFds[1]}};

  struct Case {
    const char* what;
    std::function<void(const std::function<void(pid_t)>&)>
        run;                 // starts the program, calls back with its pid
    std::set<int> expected;  // descriptor numbers it must have
  };
  const Case cases[] = {
      {"a server started for an object",
       [](const std::function<void(pid_t)>& check) {
         Link link = Link::Create();
         EXPECT_EQ(link.Port(), 1);  // the channel works
         check(link.ServerPid());
       },
       {0, 1, 2, 3}},
      {"a tool started as a child process",
       [&](const std::function<void(pid_t)>& check) {
         tools::ToolProcess cable(ONDREL_NULLMODEM_PATH,
                                  {"--link-a", dir.path() + "/COM1", "--link-b", dir.path() + "/COM2"});
         ASSERT_NE(cable.WaitReady(10000), "");
         check(cable.Pid());
       },
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run([&](pid_t pid) {
      std::set<int> numbers;
      const auto objects = ObjectsOf(pid, &numbers);
      for (const auto& h : held) {
        struct stat st;
        ASSERT_EQ(fstat(h.fd, &st), 0);
        EXPECT_EQ(objects.count({st.st_dev, st.st_ino}), 0u) << h.what << " leaked into the program";
      }
      for (int fd : c.expected) EXPECT_EQ(numbers.count(fd), 1u) << "descriptor " << fd << " missing";
    });
  }
  for (const auto& h : held) close(h.fd);
}

}  // namespace
