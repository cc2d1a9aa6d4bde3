// `ondrel send` and `ondrel receive`: files over a link with the file protocol (file_protocol.h), a progress
// line while a file moves and a summary at the end. Both return an exit status (session.h).
#pragma once

#include <string>
#include <vector>

#include "cli/session.h"

namespace ondrel::cli {

int SendFiles(const LinkOptions& options, const std::vector<std::string>& paths);

struct ReceiveOptions {
  std::string dir = ".";
  bool overwrite = false;
};
int ReceiveFiles(const LinkOptions& options, const ReceiveOptions& receive);

// One updating line on standard error while a file moves, when standard error is a terminal and not --quiet:
//   report.pdf  524288/1048576 B  50%  1.9 kB/s  4:31 left
class Progress {
 public:
  explicit Progress(bool quiet);
  void Start(const std::string& name, uint64_t size);
  void Update(uint64_t done);
  // Ends the line of the current file.
  void Done();

 private:
  void Draw(uint64_t done);
  bool m_enabled;
  std::string m_name;
  uint64_t m_size = 0;
  double m_startSeconds = 0;
  double m_lastDrawSeconds = -1;
  bool m_drawn = false;
};

// The summary's account of the bytes moved: "61440 bytes in 33.1 s, 1.9 kB/s, 96.7% of the line's 19200
// bit/s"; a rate above what the line carries is not given as a share of it.
std::string RateSummary(uint64_t bytes, double seconds, int32_t lineBitsPerSecond);

// "1.9 kB/s", "812 B/s", "11.2 kB/s".
std::string FormatRate(double bytesPerSecond);

}  // namespace ondrel::cli
