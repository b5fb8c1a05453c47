# Shared by the toolchain files beside it, which set CERULIX_TARGET_TRIPLE (the GNU
# triple of the target, the name of Debian's multiarch directories) and
# CMAKE_SYSTEM_PROCESSOR, and may set CERULIX_TARGET_FLAGS, then include this file.
#
# A clang cross build against Debian's cross toolchain (crossbuild-essential-<arch>) and
# the target's multiarch packages (installed beside the host's after
# `dpkg --add-architecture`). Host tools such as aidl stay the build machine's. Test
# executables run under qemu-user; with a binfmt_misc entry for qemu, the children they
# start run under it too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${CERULIX_TARGET_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${CERULIX_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${CERULIX_TARGET_TRIPLE})
set(CMAKE_C_FLAGS_INIT "${CERULIX_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${CERULIX_TARGET_FLAGS}")

# Libraries, headers and package configurations come from the target's multiarch
# directories (CMAKE_LIBRARY_ARCHITECTURE), programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(CERULIX_QEMU qemu-${CERULIX_QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CERULIX_QEMU})
