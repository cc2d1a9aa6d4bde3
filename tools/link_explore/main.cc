// link_explore: runs seeded random scenarios of two link engines on the simulated line and reports every seed
// whose run broke a promise of the link, with the scenario and the command that replays it.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "link_explore/explorer.h"
#include "tool_options.h"

namespace {

// The program's name, given to ParseOptions and to every UsageError so each message names the
// tool.
constexpr const char* kProgram = "link_explore";
// The text ParseOptions receives together with the program name; its option list has to match the
// long options and letters handled in main.
constexpr const char* kHelp =
    "Usage: link_explore [OPTION]...\n"
    "Explore the link engine: each seed drives one random scenario of two engines on a simulated line (line\n"
    "rate, latency, noise and noisy stretches, cuts, packet sizes and contents, exact, tuned and layered\n"
    "ends, waiting and non-waiting senders, receiving clients that pause, an end that starts over alone,\n"
    "perhaps turning the link layer off) on a virtual clock,\n"
    "and the outcome is checked: nothing delivered that was not sent, nothing twice, order and contents "
    "kept,\n"
    "every packet whose SendPacket returned delivered unless an error was reported or a restart may have\n"
    "dropped it, both engines idle at the end, and the run ends.\n"
    "\n"
    "  -s, --seed N      run the one seed N\n"
    "  -n, --seeds N     run N seeds (default 100)\n"
    "  -f, --from S      the first seed (default 1)\n"
    "  -L, --no-layer    no end offers the link layer: every seed's scenario as before the layer came\n"
    "  -u, --unexplained N  let at most N runs have a call fail with no disturbance to explain it (default "
    "0)\n"
    "  -v, --verbose     describe every scenario; with --seed, print the run's events and frames\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "A damaged frame that passes the 16-bit check value is counted apart: a packet it changes, makes up, "
    "loses\n"
    "or repeats is the check value's limit, not a fault of the engine. A bound exceeded, an engine not idle "
    "or\n"
    "a run that does not settle is a failure whatever damage came before, and so is a packet changed, lost,\n"
    "repeated or out of order that only the link layer's frames carried.\n"
    "\n"
    "Exit status: 0 every seed kept every promise, 1 a seed broke one or more runs than --unexplained\n"
    "allows had an error with no disturbance to explain it, 2 usage error.\n";

}  // namespace

// Generates and runs the scenario of each seed from `from` to `from + count - 1` and adds its
// outcome to running totals. It prints a report for each seed that broke a promise, or for every
// seed with --verbose, then prints two summary lines. It returns 1 if too many runs had
// unexplained errors or if any run failed in a way no check miss explains, and 0 otherwise.
int main(int argc, char** argv) {
  using namespace ondrel;
  // `one` holds the --seed value and matters only when `single` is set. `allowedUnexplained`
  // starts at 0, so by default even one run with an unexplained error makes the exit status 1.
  uint64_t from = 1, count = 100, one = 0, allowedUnexplained = 0;
  bool single = false, verbose = false, withLayer = true;
  // The callback receives each option letter after ParseOptions has matched it; an invalid value
  // ends the program through UsageError.
  tools::ParseOptions(kProgram, kHelp, argc, argv,
                      {{"seed", required_argument, nullptr, 's'},
                       {"seeds", required_argument, nullptr, 'n'},
                       {"from", required_argument, nullptr, 'f'},
                       {"unexplained", required_argument, nullptr, 'u'},
                       {"verbose", no_argument, nullptr, 'v'},
                       {"no-layer", no_argument, nullptr, 'L'}},
                      [&](int c) {
                        switch (c) {
                          case 's':
                            if (!tools::ParseWhole(optarg, 0, UINT64_MAX, &one))
                              tools::UsageError(kProgram, std::string("invalid seed '") + optarg + "'");
                            single = true;
                            break;
                          case 'n':
                            // The lower bound of 1 keeps the run non-empty, so the summary range
                            // `from..from+count-1` names at least one seed.
                            if (!tools::ParseWhole(optarg, 1, UINT64_MAX, &count))
                              tools::UsageError(kProgram,
                                                std::string("invalid number of seeds '") + optarg + "'");
                            break;
                          case 'f':
                            if (!tools::ParseWhole(optarg, 0, UINT64_MAX, &from))
                              tools::UsageError(kProgram, std::string("invalid first seed '") + optarg + "'");
                            break;
                          case 'u':
                            if (!tools::ParseWhole(optarg, 0, UINT64_MAX, &allowedUnexplained))
                              tools::UsageError(kProgram, std::string("invalid count '") + optarg + "'");
                            break;
                          case 'v':
                            verbose = true;
                            break;
                          case 'L':
                            withLayer = false;
                            break;
                        }
                      });
  tools::NoOperands(kProgram, argc, argv);
  // This is applied after all options are parsed, so --seed wins over --seeds and --from whatever
  // their order: `-n 50 -f 3 -s 7` runs seed 7 alone.
  if (single) {
    from = one;
    count = 1;
  }

  // `failed` counts runs whose broken promises no check miss explains, and `inherent` counts runs
  // where one does; a run is never in both. `withErrors` and `unexplained` count runs, not
  // individual errors.
  uint64_t failed = 0, inherent = 0, misses = 0, withErrors = 0, unexplained = 0, badFrames = 0, sent = 0,
           unsure = 0, repeated = 0, repeatRuns = 0;
  // The runs with a layered end: how many, and what the layer did in them.
  uint64_t layeredRuns = 0, layerCarried = 0, layerFrames = 0, layerResent = 0, layerRepaired = 0,
           layerStale = 0, layerRestarts = 0, layerRepeated = 0, layerDamaged = 0, layerFailed = 0,
           layerUnprompted = 0, layerUnpromptedRuns = 0;
  double virtualSeconds = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t seed = from + i;
    const explore::Scenario scenario = explore::Generate(seed, withLayer);
    std::string log;
    // A full log of events and frames is kept only for a single verbose seed; when many seeds run,
    // no log string is filled.
    const bool trace = single && verbose;
    const explore::Outcome out = explore::Run(scenario, trace ? &log : nullptr, trace);
    sent += out.packetsSent;
    unsure += out.packetsUnsure;
    repeated += out.packetsRepeated;
    if (out.packetsRepeated > 0) ++repeatRuns;
    if (explore::Layered(scenario)) {
      ++layeredRuns;
      // A layered scenario counts as carried only if at least one link actually passed packets
      // through the layer.
      if (out.layerLinks > 0) ++layerCarried;
      layerFrames += out.layerFrames;
      layerResent += out.layerFramesResent;
      layerRepaired += out.layerBytesRepaired;
      layerStale += out.layerFramesStale;
      layerRestarts += out.restarts;
      layerRepeated += out.packetsRepeated;
      layerDamaged += out.damagedDeliveries;
      layerUnprompted += out.packetsDroppedUnprompted;
      if (out.packetsDroppedUnprompted > 0) ++layerUnpromptedRuns;
      // This uses the same test as `failed` below, so check-miss runs are left out here too.
      if (out.Failed() && !out.MissExplains()) ++layerFailed;
    }
    misses += out.checkMisses;
    virtualSeconds += out.virtualSeconds;
    if (!out.errors.empty()) ++withErrors;
    badFrames += out.badFrames;
    // The short note is printed only for runs that will not get the full report below. The full
    // report already lists `unexplainedErrors`, so printing the note there too would repeat it.
    if (!out.unexplainedErrors.empty()) {
      ++unexplained;
      if (!out.Failed() && !verbose) {
        std::printf("seed %" PRIu64 ": note: no disturbance explains: %s\n", seed,
                    out.unexplainedErrors[0].c_str());
      }
    }
    // MissExplains needs a violation, at least one check miss and no state violation. So a run
    // with a missed damage and only delivery violations adds to `inherent`, not to `failed`.
    const bool missExplains = out.MissExplains();
    if (out.Failed() && !missExplains) ++failed;
    if (missExplains) ++inherent;
    // The trace comes before the seed's report, so the report's verdict is the last thing printed
    // for that seed.
    if (trace) std::fputs(log.c_str(), stdout);
    // Runs explained by a check miss also get a report here, with a verdict that says they are not
    // counted as failures.
    if (out.Failed() || verbose) {
      std::printf("seed %" PRIu64 ": %s\n", seed,
                  !out.Failed()  ? "kept every promise"
                  : missExplains ? "damage the check value missed (not counted as a failure)"
                                 : "FAILED");
      for (const auto& v : out.violations) std::printf("  broken: %s\n", v.c_str());
      for (const auto& e : out.errors) std::printf("  error reported: %s\n", e.c_str());
      for (const auto& e : out.unexplainedErrors) std::printf("  no disturbance explains: %s\n", e.c_str());
      std::string described = explore::Describe(scenario);
      // Prints the description one line at a time, each indented by two spaces to line up with the
      // report's other lines.
      for (size_t at = 0; at < described.size();) {
        const size_t end = described.find('\n', at);
        std::printf("  %s\n", described.substr(at, end - at).c_str());
        at = end + 1;
      }
      std::printf("  %" PRIu64 " packets sent, %" PRIu64 " taken, %" PRIu64 " lost to restarts, %" PRIu64
                  " delivered again after a restart; %" PRIu64 " bad frames, %" PRIu64
                  " missed by the check value, %" PRIu64 " retransmissions; %.0f s virtual, %" PRIu64
                  " passes\n",
                  out.packetsSent, out.packetsDelivered, out.packetsUnsure, out.packetsRepeated,
                  out.badFrames, out.checkMisses, out.retransmissions, out.virtualSeconds, out.passes);
      // The layer line is shown only for layered scenarios; the restarts it reports are the run's
      // total across both ends.
      if (explore::Layered(scenario)) {
        std::printf("  link layer: %" PRIu64 " links, %" PRIu64 " frames, %" PRIu64 " resent, %" PRIu64
                    " bytes repaired, %" PRIu64 " stale frames dropped; %" PRIu64 " restarts\n",
                    out.layerLinks, out.layerFrames, out.layerFramesResent, out.layerBytesRepaired,
                    out.layerFramesStale, out.restarts);
      }
      // A seed always produces the same scenario, so this command replays the run exactly, and
      // --verbose together with --seed adds the event and frame trace.
      std::printf("  replay: link_explore --seed %" PRIu64 " --verbose\n", seed);
    }
    // Flushing after every seed makes progress show during a long run, even when stdout goes to a
    // pipe or a file.
    std::fflush(stdout);
  }
  // `from + count - 1` is the last seed run; with --seed it equals `from`, and the range is that
  // one seed.
  std::printf("link_explore: seeds %" PRIu64 "..%" PRIu64 ", %" PRIu64 " packets sent, %" PRIu64
              " lost to restarts, %" PRIu64
              " delivered again after a restart their sender could not recognise (%" PRIu64 " runs), %" PRIu64
              " runs with an error reported (%" PRIu64 " with no disturbance to explain it), %" PRIu64
              " damaged frames, %" PRIu64
              " of them missed by the check value (explaining the broken promises of %" PRIu64
              " runs), %.0f s virtual\n",
              from, from + count - 1, sent, unsure, repeated, repeatRuns, withErrors, unexplained, badFrames,
              misses, inherent, virtualSeconds);
  std::printf("link_explore: %" PRIu64 " layered runs (%" PRIu64 " carried packets by the layer, %" PRIu64
              " failed), %" PRIu64 " layer frames, %" PRIu64 " resent, %" PRIu64 " bytes repaired, %" PRIu64
              " stale frames dropped, %" PRIu64 " restarts, %" PRIu64 " duplicates, %" PRIu64
              " damaged deliveries; %" PRIu64 " packets dropped in %" PRIu64
              " runs before any end had started over\n",
              layeredRuns, layerCarried, layerFailed, layerFrames, layerResent, layerRepaired, layerStale,
              layerRestarts, layerRepeated, layerDamaged, layerUnprompted, layerUnpromptedRuns);
  // Runs explained by a check miss count as passed, because `failed` leaves them out.
  std::printf("%" PRIu64 " passed, %" PRIu64 " failed\n", count - failed, failed);
  // This check comes first, so too many unexplained runs give status 1 even when no seed failed.
  if (unexplained > allowedUnexplained) {
    std::printf("%" PRIu64 " runs had an error with no disturbance to explain it; at most %" PRIu64
                " allowed (--unexplained)\n",
                unexplained, allowedUnexplained);
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
