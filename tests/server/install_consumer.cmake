# Installs the build into a fresh prefix and moves the prefix elsewhere, then configures, builds and runs
# tests/server/consumer against the moved prefix: the installed C++ client, found with find_package(Ondrel),
# must reach the installed server through the installed registry, with no $ONDREL_REGISTRY, no user registry
# and nothing of the build tree to fall back on. The tools must be installed too.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX_COMPILER, CXX_FLAGS (the build's sanitizers).
file(REMOVE_RECURSE ${WORK_DIR})
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/moved/prefix)
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGV}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged})
file(MAKE_DIRECTORY ${WORK_DIR}/moved ${WORK_DIR}/home)
file(RENAME ${staged} ${prefix})
foreach(tool ondrel-server ondrel-nullmodem ondrel-modem)
  if(NOT EXISTS ${prefix}/bin/${tool})
    message(FATAL_ERROR "${tool} is not installed")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env --unset=ONDREL_REGISTRY HOME=${WORK_DIR}/home XDG_CONFIG_HOME=${WORK_DIR}/home/.config
    ${WORK_DIR}/build/consumer)
message("${out}")
if(NOT out MATCHES "registry ${prefix}/share/ondrel/registry\n")
  message(FATAL_ERROR "the consumer did not use the moved prefix's registry")
endif()
if(NOT out MATCHES "server ${prefix}/bin/ondrel-server\n")
  message(FATAL_ERROR "the consumer did not start the moved prefix's server")
endif()
if(NOT out MATCHES "ok\n$")
  message(FATAL_ERROR "the consumer did not finish")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
