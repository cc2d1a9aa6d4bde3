// `ondrel serve DIR`, the end nobody sits at, and its callers: `ondrel get`, `put`, `ls`, `rm` and `shell`.
// The requests travel in the file protocol (file_protocol.h); a get and a put are files sent with the
// per-file routines of send and receive (transfer.h), and so resume as they do. Each returns an exit status
// (session.h).
#pragma once

#include <string>
#include <vector>

#include "cli/session.h"

namespace ondrel::cli {

struct ServeOptions {
  std::string dir;
  bool allowPut = false;
  bool allowDelete = false;
  bool overwrite = false;  // a put may replace a file of the folder
  bool resume = true;
  std::string logPath;  // the session log; standard error when empty
};
// Serves the folder to caller after caller until SIGINT or SIGTERM.
int Serve(const LinkOptions& options, const ServeOptions& serve);

struct CallOptions {
  bool overwrite = false;  // a get may replace a local file
  bool resume = true;
};
// One request of the caller ("get", "put", "ls" or "rm") with its arguments, in a session of its own.
int Call(const LinkOptions& options, const std::string& command, const std::vector<std::string>& args,
         const CallOptions& call);
// The same requests typed at a prompt, in one session.
int Shell(const LinkOptions& options, const CallOptions& call);

// The words of a line typed at the shell's prompt: split at blanks, with '...' and "..." quoting and the
// backslash escaping the next character (inside "..." too); no words and *error set when a quote is left
// open.
std::vector<std::string> SplitWords(const std::string& line, std::string* error);

}  // namespace ondrel::cli
