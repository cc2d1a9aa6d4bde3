// The type information of the Ondrel library, read from the interface definition Ondrel.idl that the server
// embeds at build time. The server serves it and registers it; the clients are built from the same
// definition (see gen_interface.py).
#pragma once

#include <string_view>

#include "platform/automation/typelib.h"

namespace ondrel::interface {

// Parsed once, on first use.
const platform::TypeLibrary& OndrelTypeLibrary();
// The class clsOnd and its default interface _clsOnd.
const platform::CoclassDesc& ClsOndClass();
const platform::InterfaceDesc& ClsOndInterface();
// The embedded text, and the path of the checked-in file it was made from (for registration in the build
// tree).
std::string_view EmbeddedDefinition();
const char* DefinitionSourcePath();

}  // namespace ondrel::interface
