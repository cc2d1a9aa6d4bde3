// The automation value type and the errors that public members raise.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/errors.h"

namespace ondrel::platform {

using base::ByteString;
using base::kErrorBase;

struct EmptyValue {
  bool operator==(const EmptyValue&) const = default;
};
struct NullValue {
  bool operator==(const NullValue&) const = default;
};

// The automation value: Empty, Null, a 16- or 32-bit signed integer, or a byte string.
class Variant {
 public:
  enum class Kind { Empty, Null, I2, I4, String };

  Variant() = default;
  static Variant Null() { return Variant(NullValue{}); }
  static Variant I2(int16_t v) { return Variant(v); }
  static Variant I4(int32_t v) { return Variant(v); }
  static Variant Str(ByteString s) { return Variant(std::move(s)); }

  Kind kind() const { return static_cast<Kind>(m_value.index()); }
  bool IsEmpty() const { return kind() == Kind::Empty; }
  bool IsNull() const { return kind() == Kind::Null; }
  int16_t AsI2() const { return std::get<int16_t>(m_value); }
  int32_t AsI4() const { return std::get<int32_t>(m_value); }
  const ByteString& AsString() const { return std::get<ByteString>(m_value); }

  bool operator==(const Variant&) const = default;

 private:
  template <typename T>
  explicit Variant(T v) : m_value(std::move(v)) {}
  std::variant<EmptyValue, NullValue, int16_t, int32_t, ByteString> m_value;
};

// The errors of the base, as the automation room reports them to a client: an Error goes back with its
// number, source, description and detail.
using AutomationError = base::Error;
using base::RuntimeError;
namespace rt = base::rt;
using base::CurrentErrorDetail;
using base::CurrentErrorNumber;

}  // namespace ondrel::platform
