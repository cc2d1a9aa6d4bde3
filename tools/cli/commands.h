// The subcommands of `ondrel`; each returns the exit status (session.h).
#pragma once

#include <string>

#include "cli/session.h"
#include "cli/transfer.h"

namespace ondrel::cli {

int Chat(const LinkOptions& options);
int ListPorts(bool quiet);
// "free", "in use", "cannot open: <reason>", "not a terminal device".
std::string PortState(const std::string& device);

}  // namespace ondrel::cli
