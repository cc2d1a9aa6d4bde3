# Builds the Debian package of a build tree: installs it with `cmake --install --prefix /usr` into a staging
# root, readies the tree as Debian wants it (stripped binaries, compressed manual pages, the copyright file and
# changelog, files owned by root with plain modes), computes the dependencies from the binaries with
# dpkg-shlibdeps and packs it with dpkg-deb. Nothing is compiled here: the build tree must be built.
#
#   cmake -DBUILD_DIR=build/default -DOUT_DIR=build/default/deb -DVERSION=1.0 -P packaging/deb/build_deb.cmake
#
# Writes OUT_DIR/ondrel_<version>_<arch>.deb (and leaves the staging tree in OUT_DIR/root); prints its path.
cmake_minimum_required(VERSION 3.20)
foreach(var BUILD_DIR OUT_DIR VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "build_deb.cmake needs -D${var}=...")
  endif()
endforeach()
set(here ${CMAKE_CURRENT_LIST_DIR})
set(package ondrel)
set(root ${OUT_DIR}/root)
set(doc ${root}/usr/share/doc/${package})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGV}")
    message(FATAL_ERROR "${line}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(tool dpkg-deb dpkg-shlibdeps strip gzip)
  find_program(${tool}_path ${tool})
  if(NOT ${tool}_path)
    message(FATAL_ERROR "${tool} is missing: install the Debian packages dpkg-dev, binutils and gzip")
  endif()
endforeach()

# The changelog's newest entry names the version being packed.
file(STRINGS ${here}/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^${package} \\(${VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog does not begin with an entry for ${package} ${VERSION}: add one")
endif()

file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${root})
run(${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
if(NOT EXISTS ${root}/usr/bin/ondrel-server)
  message(FATAL_ERROR "the install of ${BUILD_DIR} holds no usr/bin/ondrel-server: is it built?")
endif()

# Binaries: executables and shared objects lose their symbols, static libraries their debugging information,
# as Debian's own packages do.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
set(binaries)
foreach(f ${files})
  if(IS_SYMLINK ${f})
    continue()
  endif()
  file(READ ${f} magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    run(${strip_path} --remove-section=.comment --remove-section=.note --strip-unneeded ${f})
    list(APPEND binaries ${f})
  elseif(magic STREQUAL "213c617263683e0a")  # "!<arch>\n"
    run(${strip_path} --strip-debug --remove-section=.comment --remove-section=.note
        --enable-deterministic-archives ${f})
  endif()
endforeach()

# Manual pages compressed, links among them kept pointing at the compressed names.
file(GLOB_RECURSE pages LIST_DIRECTORIES false ${root}/usr/share/man/*)
foreach(page ${pages})
  if(page MATCHES "\\.gz$")
    continue()
  endif()
  if(IS_SYMLINK ${page})
    file(READ_SYMLINK ${page} target)
    file(REMOVE ${page})
    file(CREATE_LINK ${target}.gz ${page}.gz SYMBOLIC)
  else()
    run(${gzip_path} -9n ${page})
  endif()
endforeach()

file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${here}/copyright ${doc}/copyright)
file(COPY_FILE ${here}/changelog ${doc}/changelog)
run(${gzip_path} -9n ${doc}/changelog)

# The port directory: a number maps to a device through a link the administrator puts here.
file(MAKE_DIRECTORY ${root}/etc/ondrel/ports)

# Modes as Debian wants them: 0755 for directories and executables, 0644 for the rest, whatever the umask.
run(chmod -R u+rw,go-w,a+rX ${root})

# Control files.
file(MAKE_DIRECTORY ${root}/DEBIAN)
run(dpkg --print-architecture)
set(arch ${out})
# dpkg-shlibdeps reads the package's name from a debian/control of the directory it runs in.
set(scratch ${OUT_DIR}/shlibdeps)
file(WRITE ${scratch}/debian/control "Source: ${package}\n\nPackage: ${package}\nArchitecture: any\n")
execute_process(COMMAND ${dpkg-shlibdeps_path} -O --warnings=0 ${binaries} WORKING_DIRECTORY ${scratch}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed:\n${out}\n${err}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${out}")
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND du -sk --exclude=DEBIAN ${root} OUTPUT_VARIABLE size)
string(REGEX MATCH "^[0-9]+" size "${size}")

file(WRITE ${root}/DEBIAN/control "Package: ${package}
Version: ${VERSION}
Architecture: ${arch}
Maintainer: Ondrel maintainers <maintainers@users.noreply.c-seed-5ff54682.example>
Installed-Size: ${size}
Depends: ${depends}
Recommends: python3
Suggests: cmake, g++
Section: comm
Priority: optional
Description: reliable packet link between two computers over a serial line
 Ondrel is a server that gives client programs a reliable packet link between
 two computers over a serial line, by cable or through Hayes-type modems.
 A client creates the object Ondrel.clsOnd, connects, exchanges packets of up
 to 1024 bytes and disconnects; both ends speak one framed, windowed,
 CRC-checked protocol.
 .
 This package holds the server (ondrel-server), a null-modem cable and a
 Hayes modem emulator over pseudo-terminals for running two ends on one
 machine, the Python client (import ondrel), the C++ client (headers, static
 library and the CMake package Ondrel), the system registry that names the
 server, and the port directory /etc/ondrel/ports. Members of the group
 dialout can open the serial ports.
")
foreach(script postinst prerm)
  file(COPY_FILE ${here}/${script} ${root}/DEBIAN/${script})
  file(CHMOD ${root}/DEBIAN/${script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT files)
set(sums "")
foreach(f ${files})
  if(f MATCHES "^DEBIAN/" OR IS_SYMLINK ${root}/${f})
    continue()
  endif()
  file(MD5 ${root}/${f} sum)
  string(APPEND sums "${sum}  ${f}\n")
endforeach()
file(WRITE ${root}/DEBIAN/md5sums "${sums}")
run(chmod 0644 ${root}/DEBIAN/control ${root}/DEBIAN/md5sums)

set(deb ${OUT_DIR}/${package}_${VERSION}_${arch}.deb)
run(${dpkg-deb_path} --root-owner-group --build ${root} ${deb})
message("${deb}")
