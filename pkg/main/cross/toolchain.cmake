# Toolchain file for the cross builds that pkg/main/cross.cmake starts: Debian's cross
# compiler for TARNVIK_CROSS_ARCH (a Debian architecture name) against the Debian packages
# unpacked into TARNVIK_SYSROOT (see sysroot.sh). Programs (protoc, grpc_cpp_plugin, flatc)
# come from this machine; libraries, headers and CMake packages only from the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
if(TARNVIK_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(tarnvik_triplet aarch64-linux-gnu)
elseif(TARNVIK_CROSS_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(tarnvik_triplet arm-linux-gnueabihf)
else()
  message(FATAL_ERROR "toolchain.cmake: no cross compiler known for '${TARNVIK_CROSS_ARCH}'")
endif()
if(NOT IS_DIRECTORY "${TARNVIK_SYSROOT}/usr/lib/${tarnvik_triplet}")
  message(FATAL_ERROR "toolchain.cmake: ${TARNVIK_SYSROOT} holds no ${TARNVIK_CROSS_ARCH} libraries")
endif()
# try_compile projects read this file again and need both values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNVIK_CROSS_ARCH TARNVIK_SYSROOT)

set(CMAKE_C_COMPILER ${tarnvik_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tarnvik_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tarnvik_triplet})
set(CMAKE_OBJCOPY ${tarnvik_triplet}-objcopy CACHE FILEPATH "")
set(CMAKE_SYSROOT ${TARNVIK_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${TARNVIK_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TARNVIK_SYSROOT}/usr/lib/${tarnvik_triplet}/pkgconfig:${TARNVIK_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARNVIK_SYSROOT}")

# The cross-built tests (when asked for) run under qemu-user with the sysroot's libraries.
if(TARNVIK_CROSS_ARCH STREQUAL "arm64")
  set(tarnvik_qemu qemu-aarch64-static)
else()
  set(tarnvik_qemu qemu-arm-static)
endif()
find_program(TARNVIK_QEMU ${tarnvik_qemu})
if(TARNVIK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNVIK_QEMU} -L ${TARNVIK_SYSROOT})
endif()
