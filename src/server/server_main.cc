// ondrel-server: the automation server. Started by the automation host (`-Embedding -Channel:<fd>`) it loads
// the link engine hidden and serves exactly one clsOnd on the channel; releasing the object, or the client
// going away, unloads the engine and ends the process. Started any other way it refuses with a message box.
//
//   ondrel-server -RegServer [-Server:<path>] [-TypeLib:<path>]   registers in $ONDREL_REGISTRY or
//   ondrel-server -UnregServer                                     ~/.config/ondrel/registry
//
// Environment of a served process: ONDREL_TRACE=path writes a trace of the line (every frame in each
// direction, the modem text) and the link's counters at the end; ONDREL_COUNTERS=path writes only the
// counters. Neither is set by default, and then nothing is written. ONDREL_TUNED=1 turns on the
// wire-compatible policies that acknowledge a full window at once and NAK a gap once (link::TunedOptions()).
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dialog/frmModem.h"
#include "interface/type_library.h"
#include "link/frmOnd.h"
#include "link/link_trace.h"
#include "platform/automation/host.h"
#include "platform/automation/registry.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/fltk/fltk_toolkit.h"
#include "platform/ui/message_box.h"
#include "platform/ui/status_window.h"
#include "platform/ui/toolkit_status_window.h"
#include "serial/port_comm.h"
#include "server/clsOnd.h"
#include "server/clsOnd_dispatch.h"

namespace {

using namespace ondrel;

constexpr const char* kStandAloneMessage =
    "This application runs only as an OLE server. It must be invoked from an OLE controller application such "
    "as "
    "Microsoft Excel, Access or Visual Basic.";

std::string FlagValue(int argc, char** argv, const std::string& prefix) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > prefix.size() && (arg[0] == '-' || arg[0] == '/') &&
        platform::NamesEqual(arg.substr(1, prefix.size()), prefix)) {
      return arg.substr(1 + prefix.size());
    }
  }
  return {};
}

std::string OwnPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The definition a registration names by default: the one installed beside this server (<prefix>/bin and
// <prefix>/share/ondrel), else the source tree's, for a server run from its build tree.
std::string DefaultTypeLibrary(const std::string& server) {
  const std::string installed = server.substr(0, server.rfind('/') + 1) + "../share/ondrel/Ondrel.idl";
  if (!server.empty() && access(installed.c_str(), R_OK) == 0) {
    return std::filesystem::path(installed).lexically_normal().string();
  }
  return interface::DefinitionSourcePath();
}

int Register(bool add, int argc, char** argv) {
  const std::string path = platform::Registry::Locate({});
  platform::Registry registry = platform::Registry::FromFile(path);
  if (add) {
    std::string server = FlagValue(argc, argv, "Server:");
    std::string typeLib = FlagValue(argc, argv, "TypeLib:");
    registry.RegisterServer(interface::OndrelTypeLibrary(), interface::ClsOndClass(),
                            server.empty() ? OwnPath() : server,
                            typeLib.empty() ? DefaultTypeLibrary(OwnPath()) : typeLib);
  } else {
    registry.UnregisterServer(interface::OndrelTypeLibrary(), interface::ClsOndClass());
  }
  if (!registry.Save(path)) {
    std::fprintf(stderr, "ondrel-server: cannot write the registry %s\n", path.c_str());
    return 1;
  }
  return 0;
}

// The trace the environment asks for, or null. A trace that cannot be opened is reported on standard error
// and the link runs without it.
std::unique_ptr<link::FileTrace> OpenTrace(const platform::EventLoop& loop) {
  const char* tracePath = std::getenv("ONDREL_TRACE");
  const char* countersPath = std::getenv("ONDREL_COUNTERS");
  const bool frames = tracePath && *tracePath;
  const char* path = frames ? tracePath : countersPath;
  if (!path || !*path) return nullptr;
  std::string error;
  auto trace = link::FileTrace::Open(path, loop, frames, &error);
  if (!trace) std::fprintf(stderr, "ondrel-server: cannot write the trace %s\n", error.c_str());
  return trace;
}

int Serve(int channelFd) {
  auto loop = platform::EventLoop::CreateSystem();
  serial::PortComm comm(*loop);
  // On a display the status window and the settings dialog are real windows; without one the status window
  // keeps its state unseen and ConfigureModem returns at once, changing nothing, as a Cancel would.
  std::unique_ptr<platform::FltkToolkit> toolkit = platform::FltkToolkit::Open(*loop);
  std::unique_ptr<platform::StatusWindow> window;
  if (toolkit) {
    auto status = std::make_unique<platform::ToolkitStatusWindow>(*toolkit);
    // The status window is the engine's own window: the settings dialog belongs to it, on screen or not.
    toolkit->SetMainWindow(&status->Form());
    window = std::move(status);
  } else {
    window = std::make_unique<platform::HeadlessStatusWindow>();
  }
  auto form = std::make_unique<link::frmOnd>(*loop, comm, *window, link::OptionsFromEnvironment());
  if (toolkit) {
    // A display that has gone since: as without one.
    form->SetModemDialog([&toolkit](link::frmOnd& engine) {
      if (toolkit->OnDisplay()) dialog::ShowModemDialog(*toolkit, engine);
    });
  }
  std::unique_ptr<link::FileTrace> trace = OpenTrace(*loop);
  form->SetTrace(trace && trace->Frames() ? trace.get() : nullptr);
  server::clsOnd object(*form);
  server::clsOndDispatch target(object);
  bool ended = false;
  platform::ChannelServer channel(*loop, channelFd, interface::OndrelTypeLibrary(), interface::ClsOndClass(),
                                  target, [&](platform::ChannelServer::End) {
                                    ended = true;
                                    // Nobody is left to answer an open dialog or message box.
                                    if (toolkit) toolkit->EndModalLoops();
                                    // Calls waiting for their answers (a connection being made, a full send
                                    // window) go with the engine, unanswered: nobody is left to take them.
                                    try {
                                      comm.SetPortOpen(false);
                                    } catch (...) {
                                    }
                                  });
  loop->RunUntil([&] { return ended && channel.CallDepth() == 0; });
  // Unload: the port is closed and the timers stop; no escape or hang-up is sent.
  form->SetTrace(nullptr);
  if (trace) trace->WriteCounters(form->Counters());
  form.reset();
  window.reset();
  toolkit.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const platform::StartMode mode = platform::ParseStartMode(argc, argv);
    if (mode.registerServer || mode.unregisterServer) return Register(mode.registerServer, argc, argv);
    if (!mode.embedding) {
      // Started by hand: whichever button is pressed, the process ends.
      platform::CreateMessageBox()->Show(kStandAloneMessage, "Error",
                                         platform::kMbOkCancel | platform::kMbIconExclamation);
      return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // The settings dialog upper-cases typed letters by the user's locale.
    std::setlocale(LC_CTYPE, "");
    return Serve(mode.channelFd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ondrel-server: %s\n", e.what());
    return 1;
  }
}
