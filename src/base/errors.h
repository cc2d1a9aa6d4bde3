// The byte strings every room passes around and the errors they raise: the base that the link engine, the
// packet queue and the automation room all build on, so that the engine needs nothing of automation to report
// its errors, and the automation room reports them to a client as they are.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ondrel::base {

// Strings are byte strings: every character is one byte, 0..255.
using ByteString = std::string;

// Base of every public error number (0x80040000 as a signed 32-bit integer).
constexpr int32_t kErrorBase = -2147221504;

// A public error as a caller receives it: number, source and description, and for some errors a detail that
// says what the system reported (for a serial port that does not open: the device and the reason). The
// description is the fixed text of the error; what() adds the detail when there is one.
class Error : public std::runtime_error {
 public:
  Error(int32_t number, std::string source, std::string description, std::string detail = {})
      : std::runtime_error(detail.empty() ? description : description + ": " + detail),
        m_number(number),
        m_source(std::move(source)),
        m_description(std::move(description)),
        m_detail(std::move(detail)) {}
  int32_t number() const { return m_number; }
  const std::string& source() const { return m_source; }
  const std::string& description() const { return m_description; }
  const std::string& detail() const { return m_detail; }

 private:
  int32_t m_number;
  std::string m_source;
  std::string m_description;
  std::string m_detail;
};

// A bare error number raised inside a member, without source or message (run-time numbers, the serial
// control's 8000..8020, and the base + offset numbers the link engine detects). A member's error trap turns
// it into an Error.
class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(int32_t number, std::string detail = {})
      : std::runtime_error("error " + std::to_string(number)),
        m_number(number),
        m_detail(std::move(detail)) {}
  int32_t number() const { return m_number; }
  // What the system reported, when the number alone does not say (the device and the reason of a failed
  // open).
  const std::string& detail() const { return m_detail; }

 private:
  int32_t m_number;
  std::string m_detail;
};

// Standard run-time numbers for faults in the program's own code or its environment.
namespace rt {
constexpr int32_t kOverflow = 6;
constexpr int32_t kOutOfMemory = 7;
constexpr int32_t kSubscriptOutOfRange = 9;
constexpr int32_t kDivisionByZero = 11;
constexpr int32_t kTypeMismatch = 13;
constexpr int32_t kInternalError = 51;
constexpr int32_t kObjectNotSet = 91;
}  // namespace rt

// The error number that the currently handled exception stands for: a RuntimeError or Error keeps its number;
// internal C++ faults map to the run-time number of their kind (out of memory 7, index out of range 9,
// overflow 6, bad variant access 13, anything else 51). Call only inside a catch block.
int32_t CurrentErrorNumber();
// The detail the currently handled exception carries ("" for none). Call only inside a catch block.
std::string CurrentErrorDetail();

}  // namespace ondrel::base
