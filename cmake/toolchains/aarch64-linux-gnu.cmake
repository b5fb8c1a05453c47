# arm64 (AArch64), the device's main ABI: clang cross build, tests under qemu-aarch64.
#   cmake -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CERULIX_TARGET_TRIPLE aarch64-linux-gnu)
set(CERULIX_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/CrossClang.cmake)
