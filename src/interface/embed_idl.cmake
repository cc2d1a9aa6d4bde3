# Writes the interface definition into a C++ source as a raw string, so the server carries its type information.
# cmake -DIN=Ondrel.idl -DOUT=ondrel_idl.cc -P embed_idl.cmake
file(READ "${IN}" text)
set(content "// Generated at build time from Ondrel.idl; do not edit.\nnamespace ondrel::interface {\nextern const char kOndrelIdl[];\nconst char kOndrelIdl[] = R\"ondrel_idl(${text})ondrel_idl\";\n}  // namespace ondrel::server\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
