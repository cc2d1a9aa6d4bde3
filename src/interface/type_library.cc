/*
 * Serves the embedded interface definition and its source path, parses that text into a type
 * library once on first use, and looks up the clsOnd class and its default interface, throwing
 * TypeLibraryError when either is absent.
 */
#include "interface/type_library.h"

namespace ondrel::interface {

extern const char kOndrelIdl[];

std::string_view EmbeddedDefinition() {
  return kOndrelIdl;
}

const char* DefinitionSourcePath() {
  return ONDREL_IDL_SOURCE_PATH;
}

const platform::TypeLibrary& OndrelTypeLibrary() {
  static const platform::TypeLibrary lib = platform::ParseTypeLibrary(kOndrelIdl);
  return lib;
}

const platform::CoclassDesc& ClsOndClass() {
  // If the lambda throws, the static is left uninitialised, so the next call looks again.
  static const platform::CoclassDesc* coclass = [] {
    const platform::CoclassDesc* c = OndrelTypeLibrary().FindCoclass("clsOnd");
    if (!c || !OndrelTypeLibrary().DefaultInterface(*c))
      throw platform::TypeLibraryError("clsOnd is not defined");
    return c;
  }();
  return *coclass;
}

const platform::InterfaceDesc& ClsOndInterface() {
  // ClsOndClass has already checked that this default interface is not null.
  return *OndrelTypeLibrary().DefaultInterface(ClsOndClass());
}

}  // namespace ondrel::interface
