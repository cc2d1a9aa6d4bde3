// ondrel: the link from the shell. Sends and receives files, chats, lists the serial ports; every run creates
// its own Ondrel.clsOnd through the client library, as any client program does. The texts below are also the
// source of the manual page (made from --help at build time).
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/serve.h"

namespace {

using namespace ondrel::cli;

// The synopsis that opens the general help, one line for each command form; a single command's
// help prints its own usage line from kCommands instead.
constexpr const char* kUsage =
    "Usage: ondrel send [OPTION]... FILE...\n"
    "  or:  ondrel receive [OPTION]... [DIR]\n"
    "  or:  ondrel serve [OPTION]... DIR\n"
    "  or:  ondrel get|put|ls|rm|shell [OPTION]... [ARGUMENT]...\n"
    "  or:  ondrel chat [OPTION]...\n"
    "  or:  ondrel ports\n";

// Printed only in the general help, after kUsage and before the option blocks.
constexpr const char* kAbout =
    "Move files and text over a serial line, by cable or through Hayes modems, with Ondrel's reliable packet "
    "link.\n"
    "\n"
    "  send FILE...     send the files; the other end runs 'ondrel receive'\n"
    "  receive [DIR]    receive files into DIR (the current folder by default)\n"
    "  serve DIR        serve the folder DIR to callers, one after another, until stopped\n"
    "  get NAME...      fetch files from a serving end into the current folder\n"
    "  put FILE...      send files to a serving end\n"
    "  ls [PATTERN]     list a serving end's files\n"
    "  rm NAME          remove a file at a serving end\n"
    "  shell            the same requests typed at a prompt, in one session\n"
    "  chat             send the lines typed, print the lines received\n"
    "  ports            list the port numbers, the device of each and whether it can be opened now\n"
    "\n"
    "Every file travels with its name, size, permissions and modification time and ends with a SHA-256 "
    "checksum\n"
    "of its bytes. The receiver writes it as .NAME.partial in DIR and gives it its name only when size and\n"
    "checksum match, so no half or damaged file ever stands under the name. A name with a path, '..', a "
    "leading\n"
    "'/' or control characters is refused: the sender cannot choose where files go. An existing file is "
    "kept\n"
    "unless --overwrite is given. A transfer cut off leaves what came as .NAME.partial, and the next "
    "transfer\n"
    "of the same file goes on from there once the sender has checked (by SHA-256) that its file begins with\n"
    "those bytes; --no-resume starts over.\n";

// Added to the general help and to the help of every kCommands entry whose linkOptions flag is
// set, which is every command except ports.
constexpr const char* kLinkOptions =
    "Link options:\n"
    "  -p, --port=N         serial port number N (default 1; see 'ondrel ports')\n"
    "  -d, --device=PATH    the serial device to use, such as /dev/ttyUSB0 or /dev/serial/by-id/...\n"
    "  -s, --speed=BPS      line speed in bit/s (default 19200)\n"
    "      --direct         the ports are joined by a cable (the default)\n"
    "      --dial=NUMBER    dial NUMBER with the modem on the port\n"
    "      --answer         let the modem on the port answer a call\n"
    "  -t, --timeout=SEC    give up connecting, or waiting for the other end, after SEC seconds (default "
    "60)\n"
    "      --init=STRING    extra modem commands added to the modem's set-up command (such as M0 or &F)\n"
    "      --exact          keep to the link protocol's own timing and frames. By default the link runs its\n"
    "                       faster policies (sooner acknowledgements, one request for a damaged or missing\n"
    "                       frame, a quicker start) and offers the link layer: when the other end offers\n"
    "                       it too, packets travel in frames with a 32-bit check value and Reed-Solomon\n"
    "                       parity that repairs damage where it arrives, and only what was lost goes\n"
    "                       again. Either end may use --exact or an older ondrel\n"
    "      --no-layer       the faster policies without the link layer\n"
    "      --no-resume      start every file over: neither go on from the .NAME.partial that a transfer cut\n"
    "                       off left, nor keep one when a transfer is cut off\n"
    "      --trace=FILE     write a trace of the line to FILE: every frame each way and the modem's text\n"
    "  -q, --quiet          print errors only: no progress line and no summary\n"
    "  -h, --help           show this help (after a command: that command's help) and exit\n"
    "  -V, --version        show the version and exit\n";

// Added to the general help and to the help of the entries whose receiveOptions flag is set
// (receive, serve, get and shell), the same four commands that main lets take --overwrite.
constexpr const char* kReceiveOptions =
    "Receive options (receive, serve, get, shell):\n"
    "      --overwrite      replace existing files of the same name\n";

// Added to the general help and, of the single commands, only to serve's, the one entry whose
// serveOptions flag is true.
constexpr const char* kServeOptions =
    "Serve options:\n"
    "      --allow-put      take files from callers (a serving end is read-only without it)\n"
    "      --allow-delete   remove files when callers ask\n"
    "      --log=FILE       append the session log to FILE instead of standard error\n";

// PrintHelp adds this under the same condition as the link options, so the help of ports leaves it
// out.
constexpr const char* kReport =
    "Progress:\n"
    "  While a file moves, one line on standard error shows its name, the bytes and share done, the rate and "
    "the\n"
    "  time left, when standard error is a terminal. At the end a summary gives the time, the mean rate as "
    "a\n"
    "  share of the line's rate, and the link's counters (frames, retransmissions, NAKs, damaged frames).\n"
    "  'ondrel send' gives each file one line on standard error once its fate is known: \"sent NAME (N "
    "bytes)\"\n"
    "  when the receiver has stored it and its next answer has confirmed that, or else why the file was not\n"
    "  delivered (refused, not stored, not confirmed, not delivered, not sent). --quiet leaves out the lines "
    "of\n"
    "  the files delivered.\n";

// Printed at the end of every help, general or single; the numbers match the kExit constants that
// main and the commands return.
constexpr const char* kExitStatus =
    "Exit status:\n"
    "  0    every file delivered, every request done (chat, ports, serve once stopped: no error)\n"
    "  1    a file was refused or arrived damaged, and was not kept; a request was refused\n"
    "  2    the command line is wrong\n"
    "  3    no link, the link failed, or the other end went silent or broke the file protocol\n"
    "  4    a file to send cannot be read, or the receiving folder cannot be written\n"
    "  130  interrupted (Ctrl-C) during a transfer\n";

// Printed only in the general help; of these variables, main itself reads only the one that turns
// on exact timing.
constexpr const char* kEnvironment =
    "Environment:\n"
    "  ONDREL_PORT_DIR   folder of COM<N> links that map port numbers to devices (default "
    "/etc/ondrel/ports);\n"
    "                    port N is /dev/ttyS<N-1> otherwise\n"
    "  ONDREL_TRACE      a trace file for every link, as --trace\n"
    "  ONDREL_TUNED      0 makes every link keep to the protocol's own timing, as --exact; 1 or unset: the\n"
    "                    faster timing (other client programs get it only with ONDREL_TUNED=1)\n"
    "  ONDREL_REGISTRY   the registry that locates the Ondrel server\n";

// The last section of the general help; a single command's help has no examples.
constexpr const char* kExamples =
    "Examples:\n"
    "  ondrel receive --device /dev/ttyUSB0 incoming/        on one machine\n"
    "  ondrel send --device /dev/ttyUSB0 report.pdf data.csv on the other\n"
    "  ondrel receive --answer --port 2                      wait for a call on the modem at port 2\n"
    "  ondrel send --dial 5551234 --port 2 notes.txt         call it and send a file\n"
    "  ondrel serve --answer --port 2 --log serve.log /srv/logger   answer call after call\n"
    "  ondrel get --dial 5551234 --port 2 day.csv            call it and fetch a file\n";

// One command's help text, and which of the shared option blocks PrintHelp adds after it; an entry
// that gives five values leaves serveOptions false.
struct CommandHelp {
  const char* name;
  const char* usage;
  const char* about;
  bool linkOptions;
  bool receiveOptions;
  bool serveOptions = false;
};

// FindCommand searches this table by exact name, and main rejects any command word not found here,
// so every name here must also have a branch in main's dispatch.
constexpr CommandHelp kCommands[] = {
    {"send", "Usage: ondrel send [OPTION]... FILE...\n",
     "Send the files to the other end, which runs 'ondrel receive'. Each file is checked by the receiver "
     "and\n"
     "kept only when its size and SHA-256 checksum match; the summary says which files were delivered.\n",
     true, false},
    {"receive", "Usage: ondrel receive [OPTION]... [DIR]\n",
     "Receive files from 'ondrel send' into DIR (the current folder by default). A file is written as\n"
     ".NAME.partial and renamed to NAME only when size and checksum match; a damaged file is removed, one\n"
     "cut off is kept as .NAME.partial for the next transfer to go on from. Names with a path, '..', a\n"
     "leading '/' or control characters are refused, and an existing file is kept unless --overwrite is\n"
     "given.\n",
     true, true},
    {"serve", "Usage: ondrel serve [OPTION]... DIR\n",
     "Serve the folder DIR to callers, one after another, until SIGINT or SIGTERM: connect (or, with "
     "--answer,\n"
     "answer the modem), take the caller's requests (get, put, ls, rm) until it says goodbye, falls silent\n"
     "for --timeout or breaks the protocol, and wait for the next. Names are confined to DIR as 'ondrel\n"
     "receive' confines them, and a symbolic link that leads out of DIR is not followed. Read-only unless\n"
     "--allow-put or --allow-delete. Each session is logged with its time, requests, files and end.\n",
     true, true, true},
    {"get", "Usage: ondrel get [OPTION]... NAME...\n",
     "Fetch the files from a serving end ('ondrel serve') into the current folder, each checked and kept "
     "only\n"
     "when whole, and resumed from a .NAME.partial a transfer cut off left.\n",
     true, true},
    {"put", "Usage: ondrel put [OPTION]... FILE...\n",
     "Send the files to a serving end that runs with --allow-put, as 'ondrel send' does.\n", true, false},
    {"ls", "Usage: ondrel ls [OPTION]... [PATTERN]\n",
     "List the files of a serving end (those whose names match PATTERN, such as '*.csv'): size, "
     "modification\n"
     "time (UTC) and name, a line each, on standard output.\n",
     true, false},
    {"rm", "Usage: ondrel rm [OPTION]... NAME\n",
     "Remove a file at a serving end that runs with --allow-delete.\n", true, false},
    {"shell", "Usage: ondrel shell [OPTION]...\n",
     "Connect to a serving end and take the requests typed at a prompt, with line editing and completion of\n"
     "the names listed: get NAME..., put FILE..., ls [PATTERN], rm NAME, help, quit (or Ctrl-D).\n",
     true, true},
    {"chat", "Usage: ondrel chat [OPTION]...\n",
     "Send each line typed as a packet and print each packet received as a line. Ctrl-D (end of input) or\n"
     "Ctrl-C disconnects cleanly.\n",
     true, false},
    {"ports", "Usage: ondrel ports\n",
     "List the port numbers that --port accepts: the COM<N> entries of the port directory ($ONDREL_PORT_DIR "
     "or\n"
     "/etc/ondrel/ports) and the /dev/ttyS* devices, with the device each stands for and whether it can be\n"
     "opened now (free, in use, or why not).\n",
     false, false},
};

// A null command gives the general help: usage, about and all three option blocks. Otherwise it
// gives the command's usage and about text, then only the blocks its flags select, each after a
// blank line. Progress comes next when there are link options, exit status always follows, and
// environment and examples come only in the general help.
void PrintHelp(const CommandHelp* command) {
  if (!command) {
    std::fputs(kUsage, stdout);
    std::fputs(kAbout, stdout);
    std::fputs("\n", stdout);
    std::fputs(kLinkOptions, stdout);
    std::fputs("\n", stdout);
    std::fputs(kReceiveOptions, stdout);
    std::fputs("\n", stdout);
    std::fputs(kServeOptions, stdout);
  } else {
    std::fputs(command->usage, stdout);
    std::fputs(command->about, stdout);
    if (command->linkOptions) {
      std::fputs("\n", stdout);
      std::fputs(kLinkOptions, stdout);
    }
    if (command->receiveOptions) {
      std::fputs("\n", stdout);
      std::fputs(kReceiveOptions, stdout);
    }
    if (command->serveOptions) {
      std::fputs("\n", stdout);
      std::fputs(kServeOptions, stdout);
    }
  }
  // Closes the last block printed above, so the next section starts after a blank line.
  std::fputs("\n", stdout);
  // ports has no link options and moves no files, so its help has no progress section.
  if (!command || command->linkOptions) {
    std::fputs(kReport, stdout);
    std::fputs("\n", stdout);
  }
  std::fputs(kExitStatus, stdout);
  if (!command) {
    std::fputs("\n", stdout);
    std::fputs(kEnvironment, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExamples, stdout);
  }
}

// Prints the reason and the pointer to --help on standard error, then exits with the usage status.
// It never returns, which is why the cases in main's switch that call it need no break.
[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "ondrel: %s\nTry 'ondrel --help' for more information.\n", why.c_str());
  std::exit(kExitUsage);
}

// Accepts only whole decimal text whose value lies in [low, high], both ends included. For
// example, "--speed 19200k" makes strtol stop at 'k', so *end is not '\0' and the message reads
// "invalid speed '19200k' (1 to 4000000)". Empty text leaves end equal to text, and a value beyond
// long's range sets errno; both are rejected the same way.
long Number(const char* text, const char* option, long low, long high) {
  char* end = nullptr;
  // strtol sets errno only on failure, so a value left over from an earlier call would otherwise
  // be taken for an overflow.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    UsageError(std::string("invalid ") + option + " '" + text + "' (" + std::to_string(low) + " to " +
               std::to_string(high) + ")");
  }
  return value;
}

// An exact, case-sensitive match; null for any other word, including "" or "Send".
const CommandHelp* FindCommand(const std::string& name) {
  for (const auto& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

// Parses every option first, then finds the command, answers --help, checks combinations that need
// the command to be known, and only then dispatches to it.
int main(int argc, char** argv) {
  // Long-only options start at 256 so that their codes cannot collide with any character code
  // getopt_long returns for a short option.
  enum {
    kDirect = 256,
    kDial,
    kAnswer,
    kInit,
    kTrace,
    kOverwrite,
    kExact,
    kNoLayer,
    kNoResume,
    kAllowPut,
    kAllowDelete,
    kLog
  };
  // The entries whose value is a character ('p', 'd', 's', 't', 'q', 'h', 'V') share their case
  // with the matching short option; the all-zero entry ends the table, as getopt_long requires.
  static const option kOptions[] = {
      {"port", required_argument, nullptr, 'p'},
      {"device", required_argument, nullptr, 'd'},
      {"speed", required_argument, nullptr, 's'},
      {"direct", no_argument, nullptr, kDirect},
      {"dial", required_argument, nullptr, kDial},
      {"answer", no_argument, nullptr, kAnswer},
      {"timeout", required_argument, nullptr, 't'},
      {"init", required_argument, nullptr, kInit},
      {"trace", required_argument, nullptr, kTrace},
      {"quiet", no_argument, nullptr, 'q'},
      {"overwrite", no_argument, nullptr, kOverwrite},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"exact", no_argument, nullptr, kExact},
      {"no-layer", no_argument, nullptr, kNoLayer},
      {"no-resume", no_argument, nullptr, kNoResume},
      {"allow-put", no_argument, nullptr, kAllowPut},
      {"allow-delete", no_argument, nullptr, kAllowDelete},
      {"log", required_argument, nullptr, kLog},
      {nullptr, 0, nullptr, 0},
  };
  // An environment value of exactly "0" selects exact timing before any option is read. Any other
  // value, or none, keeps the default, and no option switches exact timing off again.
  LinkOptions link;
  if (const char* tuned = std::getenv(kTunedVariable); tuned && std::string(tuned) == "0") {
    link.timing = LinkOptions::Timing::kExact;
  }
  ReceiveOptions receive;
  ServeOptions serve;
  // The ...Given flags record only whether an option appeared, so the checks after parsing can
  // refuse it for commands it does not belong to.
  bool help = false, portGiven = false, overwriteGiven = false, resume = true, serveGiven = false;
  // Counts every --direct, --dial and --answer, repeats included: "--direct --direct" is refused
  // as well.
  int modes = 0;
  // Silences getopt's own messages. The leading ':' in the option string makes a missing value
  // return ':' instead of '?', so the two cases below get different messages.
  opterr = 0;
  // p, d, s and t take a value, while q, h and V take none. glibc's getopt_long moves options to
  // the front, so "ondrel send -p 2 a.txt" and "ondrel send a.txt -p 2" parse alike.
  for (int c; (c = getopt_long(argc, argv, ":p:d:s:t:qhV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'p':
        // The range 1 to 32767 fits int16_t, so the cast loses nothing.
        link.port = static_cast<int16_t>(Number(optarg, "port", 1, 32767));
        portGiven = true;
        break;
      case 'd':
        // An empty device is refused because the later --port/--device check takes an empty device
        // to mean that none was given.
        if (!*optarg) UsageError("empty --device");
        link.device = optarg;
        break;
      case 's':
        // 4000000 fits int32_t, so the cast loses nothing.
        link.speed = static_cast<int32_t>(Number(optarg, "speed", 1, 4000000));
        break;
      case kDirect:
        // Each mode option overwrites link.mode; giving more than one is refused after parsing
        // through the modes count.
        link.mode = LinkOptions::Mode::kDirect;
        ++modes;
        break;
      case kDial:
        if (!*optarg) UsageError("empty --dial number");
        link.mode = LinkOptions::Mode::kDial;
        link.number = optarg;
        ++modes;
        break;
      case kAnswer:
        link.mode = LinkOptions::Mode::kAnswer;
        ++modes;
        break;
      case 't':
        // 0 is accepted here as a timeout.
        link.timeoutSeconds = static_cast<int>(Number(optarg, "timeout", 0, 32767));
        break;
      case kInit:
        // No emptiness check here, unlike --device, --dial, --trace and --log.
        link.init = optarg;
        break;
      case kTrace:
        if (!*optarg) UsageError("empty --trace file name");
        link.tracePath = optarg;
        break;
      case 'q':
        link.quiet = true;
        break;
      // Independent of --exact; the two may be given together.
      case kNoLayer:
        link.layer = false;
        break;
      case kExact:
        link.timing = LinkOptions::Timing::kExact;
        break;
      case kNoResume:
        // Applied after parsing to whichever of send, receive, serve or the call commands runs.
        resume = false;
        break;
      case kAllowPut:
        // serveGiven makes any of the three serve options an error with every command but serve.
        serve.allowPut = true;
        serveGiven = true;
        break;
      case kAllowDelete:
        serve.allowDelete = true;
        serveGiven = true;
        break;
      case kLog:
        if (!*optarg) UsageError("empty --log file name");
        serve.logPath = optarg;
        serveGiven = true;
        break;
      case kOverwrite:
        receive.overwrite = true;
        overwriteGiven = true;
        break;
      case 'h':
        // Help is only noted here, so that a command word anywhere on the line can pick that
        // command's help, as in "ondrel send --help".
        help = true;
        break;
      case 'V':
        // Answers at once, before the command is looked at or later options are parsed.
        std::printf("ondrel %s\n", ONDREL_VERSION);
        return kExitOk;
      case ':':
        // argv[optind - 1] is the word that held the option. No break is needed, because
        // UsageError never returns.
        UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // The words left after option parsing; the first one is the command.
  std::vector<std::string> args(argv + optind, argv + argc);
  // "ondrel help send" is taken as "ondrel send --help", and a lone "ondrel help" as "ondrel
  // --help".
  if (!args.empty() && args[0] == "help") {
    args.erase(args.begin());
    help = true;
  }
  const CommandHelp* command = args.empty() ? nullptr : FindCommand(args[0]);
  // Checked before any help is given: "ondrel fly --help" names no command whose help there is, and a script
  // that mistyped one must not read the general help and a success as its answer.
  if (!args.empty() && !command) UsageError("unknown command '" + args[0] + "'");
  // With no command word, command is null here, so the general help is printed.
  if (help) {
    PrintHelp(command);
    return kExitOk;
  }
  if (args.empty())
    UsageError("no command given (send, receive, serve, get, put, ls, rm, shell, chat or ports)");
  // A copy, because args[0] is erased on the next line.
  const std::string name = args[0];
  args.erase(args.begin());
  if (modes > 1) UsageError("give only one of --direct, --dial and --answer");
  if (portGiven && !link.device.empty()) UsageError("give either --port or --device, not both");
  // The four commands allowed here are the kCommands entries with receiveOptions set, so put, ls
  // and rm never see overwrite on.
  if (overwriteGiven && name != "receive" && name != "serve" && name != "get" && name != "shell") {
    UsageError("--overwrite belongs to 'ondrel receive', 'serve', 'get' and 'shell'");
  }
  if (serveGiven && name != "serve")
    UsageError("--allow-put, --allow-delete and --log belong to 'ondrel serve'");

  // Runs before the stop handlers are installed, and of all the link options only --quiet reaches
  // it; --port, --device and the others are accepted and ignored.
  if (name == "ports") {
    if (!args.empty()) UsageError("'ondrel ports' takes no arguments");
    return ListPorts(link.quiet);
  }
  // Installed for every command that opens a link, before it connects.
  InstallStopHandlers();
  if (name == "send") {
    if (args.empty()) UsageError("'ondrel send' needs at least one FILE");
    return SendFiles(link, args, resume);
  }
  if (name == "receive") {
    if (args.size() > 1) UsageError("'ondrel receive' takes one folder at most");
    // With no DIR, receive.dir keeps the default it had when ReceiveOptions was built.
    if (!args.empty()) receive.dir = args[0];
    receive.resume = resume;
    return ReceiveFiles(link, receive);
  }
  // Serve gets overwrite and resume copied into its ServeOptions, and it refuses --dial while
  // allowing --direct and --answer.
  if (name == "serve") {
    if (args.size() != 1) UsageError("'ondrel serve' needs one folder");
    if (link.mode == LinkOptions::Mode::kDial)
      UsageError("'ondrel serve' does not dial: it waits, or answers");
    serve.dir = args[0];
    serve.overwrite = receive.overwrite;
    serve.resume = resume;
    return Serve(link, serve);
  }
  // Shared by get, put, ls, rm and shell; overwrite is on only when --overwrite was given, which
  // the check above allows here just for get and shell.
  CallOptions call;
  call.overwrite = receive.overwrite;
  call.resume = resume;
  if (name == "get" || name == "put") {
    if (args.empty())
      UsageError("'ondrel " + name + "' needs at least one " + (name == "get" ? "NAME" : "FILE"));
    // The words go on as given: remote names for get, local paths for put.
    return Call(link, name, args, call);
  }
  if (name == "ls") {
    if (args.size() > 1) UsageError("'ondrel ls' takes one pattern at most");
    // Without a pattern, Call receives an empty list of arguments.
    return Call(link, name, args, call);
  }
  if (name == "rm") {
    if (args.size() != 1) UsageError("'ondrel rm' takes one NAME");
    return Call(link, name, args, call);
  }
  if (name == "shell") {
    if (!args.empty()) UsageError("'ondrel shell' takes no arguments");
    return Shell(link, call);
  }
  // Every name that passes FindCommand and is not handled above ends up here as chat, so a new
  // kCommands entry needs its own branch before this line.
  if (!args.empty()) UsageError("'ondrel chat' takes no arguments");
  return Chat(link);
}
