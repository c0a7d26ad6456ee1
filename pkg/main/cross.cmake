# Which architectures the dist folder carries (TARNVIK_ARCHITECTURES), and a cross build for
# each one other than this build's own (arm64; arm, i.e. Debian's 32-bit armhf as on Raspberry
# Pi OS): Debian's cross compiler against Debian's packages of that architecture, unpacked
# into a sysroot inside the build tree (cross/sysroot.sh), with this machine's code
# generators. Each cross build is a CMake build of this whole tree in
# <build>/cross-<arch> that builds only the program and the launcher; the dist target then
# lays them out with bundle_folder.cmake, running the carried loader under qemu-user.
# Included from this folder's CMakeLists.txt, after launcher.cmake.
#
# Sets tarnvik_architectures (all carried, Grafana's names), tarnvik_cross_architectures
# (those built here by cross builds), tarnvik_cross_bundle_command_<arch> (the dist step) and
# a target tarnvik-cross-<arch> for each.
set(TARNVIK_ARCHITECTURES native CACHE STRING
    "Architectures the dist folder carries: native (this build's), all (amd64;arm64;arm), or a list of amd64, arm64, arm")
set(tarnvik_cross_known arm64 arm)
if(TARNVIK_ARCHITECTURES STREQUAL "native")
  set(tarnvik_architectures ${tarnvik_arch})
elseif(TARNVIK_ARCHITECTURES STREQUAL "all")
  set(tarnvik_architectures amd64 arm64 arm)
else()
  set(tarnvik_architectures ${TARNVIK_ARCHITECTURES})
endif()
set(tarnvik_cross_architectures ${tarnvik_architectures})
list(REMOVE_ITEM tarnvik_cross_architectures ${tarnvik_arch})
if(tarnvik_cross_architectures AND NOT tarnvik_arch STREQUAL "amd64")
  message(FATAL_ERROR "TARNVIK_ARCHITECTURES: cross builds are set up from amd64 only")
endif()
foreach(arch IN LISTS tarnvik_cross_architectures)
  if(NOT arch IN_LIST tarnvik_cross_known)
    message(FATAL_ERROR "TARNVIK_ARCHITECTURES: no cross build known for '${arch}'")
  endif()
endforeach()
message(STATUS "Tarnvik: the dist folder carries linux ${tarnvik_architectures}")

# The Debian packages a cross build needs, its own -dev packages and the C library's; their
# dependencies come along.
set(tarnvik_cross_packages
  libc6-dev libstdc++-12-dev
  libgrpc++-dev libprotobuf-dev libcurl4-openssl-dev libsimdjson-dev libflatbuffers-dev
  prometheus-cpp-dev libssl-dev libgoogle-perftools-dev libcpp-httplib-dev
  libboost-stacktrace-dev libgtest-dev libgmock-dev libsqlite3-dev zlib1g-dev)
set(tarnvik_qemu_arm64 qemu-aarch64-static)
set(tarnvik_qemu_arm qemu-arm-static)

include(ExternalProject)
# These builds exist only to be shipped, so their debug data is what a worker fault's stack
# text reads and no more: -g1 keeps function names and line tables (a third of -g's size once
# slimmed: 4.2 MB against 13 MB for the arm64 program, 4.5 MB against 13.4 MB for amd64).
set(tarnvik_package_debug_flags)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(tarnvik_package_debug_flags "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
endif()
set(tarnvik_package_args
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DTARNVIK_WERROR=${TARNVIK_WERROR}
  -DTARNVIK_BENCH=OFF -DTARNVIK_FRONTEND=OFF -DTARNVIK_ARCHITECTURES=native
  ${tarnvik_package_debug_flags})

foreach(arch IN LISTS tarnvik_cross_architectures)
  set(debian ${tarnvik_debian_${arch}})
  set(triplet ${tarnvik_triplet_${arch}})
  set(cross_dir ${PROJECT_BINARY_DIR}/cross-${arch})
  set(sysroot ${cross_dir}/sysroot)
  find_program(TARNVIK_CXX_${arch} ${triplet}-g++)
  find_program(TARNVIK_OBJCOPY_${arch} ${triplet}-objcopy)
  find_program(TARNVIK_QEMU_${arch} ${tarnvik_qemu_${arch}})
  foreach(tool CXX OBJCOPY QEMU)
    if(NOT TARNVIK_${tool}_${arch})
      message(FATAL_ERROR "TARNVIK_ARCHITECTURES has ${arch}, but ${tool} for it is missing: "
                          "run tools/install-deps.sh --cross")
    endif()
  endforeach()

  add_custom_command(
    OUTPUT ${sysroot}/.stamp
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cross/sysroot.sh ${debian} ${sysroot}
            ${tarnvik_cross_packages}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cross/sysroot.sh
    COMMENT "Unpacking Debian's ${debian} packages into ${sysroot}"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(tarnvik-sysroot-${arch} DEPENDS ${sysroot}/.stamp)

  set(program ${cross_dir}/build/pkg/main/tarnvik-plugin)
  set(launcher ${cross_dir}/build/pkg/main/tarnvik-launcher)
  ExternalProject_Add(tarnvik-cross-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${cross_dir}/build
    PREFIX ${cross_dir}/ep
    DEPENDS tarnvik-sysroot-${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cross/toolchain.cmake
      -DTARNVIK_CROSS_ARCH=${debian} -DTARNVIK_SYSROOT=${sysroot} ${tarnvik_package_args}
    # Only what the folder carries; CMAKE_BUILD_PARALLEL_LEVEL caps its jobs.
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tarnvik-plugin tarnvik-launcher
    BUILD_ALWAYS TRUE
    BUILD_BYPRODUCTS ${program} ${launcher}
    INSTALL_COMMAND ""
    EXCLUDE_FROM_ALL TRUE
    USES_TERMINAL_CONFIGURE TRUE
    USES_TERMINAL_BUILD TRUE)

  execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${sysroot})
  tarnvik_compiled_in_archives_of(${TARNVIK_CXX_${arch}} --sysroot=${sysroot} archives)
  set(static ${archives})
  foreach(header IN LISTS tarnvik_compiled_in_headers)
    list(APPEND static ${sysroot}/${header})
  endforeach()
  set(tarnvik_cross_bundle_command_${arch} COMMAND ${CMAKE_COMMAND}
    -DPROGRAM=${program} -DLAUNCHER=${launcher}
    -DLOADER=${tarnvik_loader_${arch}} -DPROGRAM_NAME=tarnvik-plugin_linux_${arch}
    -DARCH_DIR=linux_${arch} -DTRIPLET=${triplet} -DROOT=${sysroot}
    -DRUN=${TARNVIK_QEMU_${arch}} -DOBJCOPY=${TARNVIK_OBJCOPY_${arch}}
    -DDIR=${TARNVIK_DIST_DIR} -DNAME=${TARNVIK_EXECUTABLE_NAME}_linux_${arch}
    "-DSTATIC=${static}" -DPACKAGES_OUT=${CMAKE_CURRENT_BINARY_DIR}/packages-${arch}.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/bundle_folder.cmake)
endforeach()

# Beside other architectures (a release package, as CI makes), this machine's architecture is
# shipped from a build of its own too, at the same -g1, rather than this build's program,
# whose full debug data a debugger wants. Sets tarnvik_native_program, _launcher and _target.
set(tarnvik_native_program $<TARGET_FILE:tarnvik-plugin>)
set(tarnvik_native_launcher $<TARGET_FILE:tarnvik-launcher>)
set(tarnvik_native_targets tarnvik-plugin tarnvik-launcher)
if(tarnvik_cross_architectures AND tarnvik_package_debug_flags AND
   tarnvik_arch IN_LIST tarnvik_architectures AND NOT TARNVIK_SANITIZE AND NOT TARNVIK_TSAN)
  set(native_dir ${PROJECT_BINARY_DIR}/package-${tarnvik_arch})
  set(tarnvik_native_program ${native_dir}/build/pkg/main/tarnvik-plugin)
  set(tarnvik_native_launcher ${native_dir}/build/pkg/main/tarnvik-launcher)
  set(tarnvik_native_targets tarnvik-package-${tarnvik_arch})
  ExternalProject_Add(tarnvik-package-${tarnvik_arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${native_dir}/build
    PREFIX ${native_dir}/ep
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} ${tarnvik_package_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tarnvik-plugin tarnvik-launcher
    BUILD_ALWAYS TRUE
    BUILD_BYPRODUCTS ${tarnvik_native_program} ${tarnvik_native_launcher}
    INSTALL_COMMAND ""
    EXCLUDE_FROM_ALL TRUE
    USES_TERMINAL_CONFIGURE TRUE
    USES_TERMINAL_BUILD TRUE)
endif()
