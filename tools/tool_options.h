// The command-line conventions of the tools: options parsed with getopt_long, in long and short forms; --help
// to standard output with exit status 0; a usage error as one line on standard error (and where to find the
// help) with exit status 2; --version.
//
//   static const option kOptions[] = {{"baud", required_argument, nullptr, 's'}, ..., {}};
//   opterr = 0;  // the errors are reported here, in the tools' words
//   for (int c; (c = getopt_long(argc, argv, ":s:hV", kOptions, nullptr)) != -1;) {
//     switch (c) { ... case 'h': PrintHelp(kHelp); ... default: OptionError(kProgram, c, argv); }
//   }
#pragma once

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ondrel::tools {

constexpr int kExitUsage = 2;

[[noreturn]] inline void UsageError(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, why.c_str(), program);
  std::exit(kExitUsage);
}

[[noreturn]] inline void PrintHelp(const char* text) {
  std::fputs(text, stdout);
  std::exit(0);
}

[[noreturn]] inline void PrintVersion(const char* program) {
  std::printf("%s (Ondrel) %s\n", program, ONDREL_VERSION);
  std::exit(0);
}

// Reports what getopt_long (with opterr = 0 and an option string starting with ':') refused: ':' for an
// option without its value, '?' for an unknown option.
[[noreturn]] inline void OptionError(const char* program, int result, char** argv) {
  const std::string given = optind > 0 ? argv[optind - 1] : "";
  if (result == ':') {
    UsageError(program,
               "option " +
                   (given.rfind("--", 0) == 0 ? given : "-" + std::string(1, static_cast<char>(optopt))) +
                   " needs a value");
  }
  if (optopt != 0) UsageError(program, "unknown option -" + std::string(1, static_cast<char>(optopt)));
  UsageError(program, "unknown option " + given.substr(0, given.find('=')));
}

// Refuses words left after the options of a tool that takes none.
inline void NoOperands(const char* program, int argc, char** argv) {
  if (optind < argc) UsageError(program, std::string("unexpected argument ") + argv[optind]);
}

}  // namespace ondrel::tools
