// The link's configuration properties in one table: each row gives the property's name (its Get and its Let
// on frmOnd, and the member of LinkConfiguration that holds it), its type, its default, how its Let checks a
// value, and how the modem settings dialog shows it. The engine's defaults and Lets, and the dialog's rows
// and defaults, are all made from this table: a new property is its lines in Ondrel.idl and one row here.
#pragma once

#include <cstdint>

#include "base/errors.h"

namespace ondrel::link {

using base::ByteString;

// What a Let refuses with "Invalid property value.": nothing, a number below 1, an empty string.
enum class PropertyCheck : uint8_t { kAny, kPositive, kNotEmpty };

// How the modem settings dialog shows a property: not as a text row (the port and the speed have lists of
// their own; the rest are not in the dialog), or as a row whose typed letters go in upper case or as typed.
enum class DialogRow : uint8_t { kNone, kUpperCase, kAsTyped };

// X(Name, Type, Default, Check, Caption, Row, Missing): Caption labels the property in the dialog (nullptr:
// not shown); Missing is the dialog's message when OK finds the row empty (nullptr: the row may stay empty).
// The rows of the dialog come in this order.
#define ONDREL_LINK_PROPERTIES(X)                                                                            \
  X(Port, int16_t, 1, kPositive, "Port:", kNone, nullptr)                                                    \
  X(Speed, int32_t, 19200, kPositive, "Speed:", kNone, nullptr)                                              \
  X(Prefix, ByteString, "AT", kNotEmpty, "Prefix:", kUpperCase, "Prefix command is missing!")                \
  X(Dial, ByteString, "D", kNotEmpty, "Dial", kUpperCase, "Dial command is missing!")                        \
  X(DialType, ByteString, "T", kNotEmpty, "Dial Type:", kUpperCase, "Dial Type command is missing!")         \
  X(EchoOff, ByteString, "E0", kNotEmpty, "Echo Off:", kUpperCase, "Echo Off command is missing!")           \
  X(Escape, ByteString, "+++", kNotEmpty, "Escape:", kUpperCase, "Escape command is missing!")               \
  X(HangUp, ByteString, "H0", kNotEmpty, "Hang Up:", kUpperCase, "Hang Up command is missing!")              \
  X(AutoAnswer, ByteString, "S0=1", kNotEmpty, "Auto-Answer:", kAsTyped, "Auto-answer command is missing!")  \
  X(EnableResponse, ByteString, "Q0", kNotEmpty, "Enable Response:", kUpperCase,                             \
    "Enable Response command is missing!")                                                                   \
  X(VerboseResponse, ByteString, "V1", kNotEmpty, "Verbose Response:", kUpperCase,                           \
    "Verbose Response command is missing!")                                                                  \
  X(ResultCodes, ByteString, "X4", kNotEmpty, "Extended Result Codes:", kUpperCase,                          \
    "Result Codes command is missing!")                                                                      \
  X(CarrierDetection, ByteString, "&C1", kNotEmpty, "Carrier Detection:", kUpperCase,                        \
    "Carrier Detection command is missing!")                                                                 \
  X(DTRControl, ByteString, "&D2", kNotEmpty, "DTR Control:", kUpperCase, "DTR Control command is missing!") \
  X(HardwareFlowControl, ByteString, "&K3", kNotEmpty, "Hardware Flow Control:", kUpperCase,                 \
    "Hardware Flow Control command is missing!")                                                             \
  X(AdditionalCommands, ByteString, "", kAny, "Additional Commands:", kUpperCase, nullptr)                   \
  X(PhoneNumber, ByteString, "", kNotEmpty, nullptr, kNone, nullptr)                                         \
  X(TimeOut, int16_t, 60, kPositive, nullptr, kNone, nullptr)                                               \
  X(LinkLayer, int16_t, 0, kAny, nullptr, kNone, nullptr)

// The configuration a link is made with, each property at its default.
struct LinkConfiguration {
#define ONDREL_CONFIGURATION_MEMBER(Name, Type, Default, Check, Caption, Row, Missing) Type Name = Default;
  ONDREL_LINK_PROPERTIES(ONDREL_CONFIGURATION_MEMBER)
#undef ONDREL_CONFIGURATION_MEMBER
};

// The captions the dialog labels the properties with (nullptr: not shown).
struct PropertyCaptions {
#define ONDREL_PROPERTY_CAPTION(Name, Type, Default, Check, Caption, Row, Missing) const char* Name = Caption;
  ONDREL_LINK_PROPERTIES(ONDREL_PROPERTY_CAPTION)
#undef ONDREL_PROPERTY_CAPTION
};
inline constexpr PropertyCaptions kPropertyCaptions{};

// Whether a Let takes the value.
constexpr bool PropertyAccepts(PropertyCheck check, int32_t value) {
  return check != PropertyCheck::kPositive || value > 0;
}
inline bool PropertyAccepts(PropertyCheck check, const ByteString& value) {
  return check != PropertyCheck::kNotEmpty || !value.empty();
}

}  // namespace ondrel::link
