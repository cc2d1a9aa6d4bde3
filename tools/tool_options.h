// The command-line conventions of the tools: options parsed with getopt_long, in long and short forms; --help
// to standard output with exit status 0; a usage error as one line on standard error (and where to find the
// help) with exit status 2; --version.
//
//   ParseOptions(kProgram, kHelp, argc, argv, {{"baud", required_argument, nullptr, 's'}, ...}, [&](int c) {
//     switch (c) { case 's': ... }
//   });
#pragma once

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Parses the options: the tool's own, for each of which handle(letter) is called with its value in optarg,
// and --help and --version, which answer and exit. Anything else is a usage error. Leaves optind at the first
// operand.
template <typename Handle>
void ParseOptions(const char* program, const char* help, int argc, char** argv, std::vector<option> options,
                  Handle&& handle) {
  // ':' first: a missing value is told apart from an unknown option.
  std::string letters = ":";
  for (const option& o : options) {
    letters += static_cast<char>(o.val);
    if (o.has_arg == required_argument) letters += ':';
  }
  letters += "hV";
  options.push_back({"help", no_argument, nullptr, 'h'});
  options.push_back({"version", no_argument, nullptr, 'V'});
  options.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // the errors are reported here, in the tools' words
  for (int c; (c = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr)) != -1;) {
    if (c == 'h') PrintHelp(help);
    if (c == 'V') PrintVersion(program);
    if (c == '?' || c == ':') OptionError(program, c, argv);
    handle(c);
  }
}

// A whole number from low to high, in decimal; false for anything else (a sign of minus, trailing words, too
// large).
inline bool ParseWhole(const char* text, uint64_t low, uint64_t high, uint64_t* value) {
  const char* first = text;
  while (std::isspace(static_cast<unsigned char>(*first))) ++first;
  if (*first == '-') return false;  // strtoull would take it, wrapped round
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace ondrel::tools
