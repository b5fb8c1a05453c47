# 32-bit arm, for a device's 32-bit processes: clang cross build against Debian's armhf,
# tests under qemu-arm.
#   cmake -B build/armv7 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CERULIX_TARGET_TRIPLE arm-linux-gnueabihf)
set(CERULIX_QEMU_ARCH arm)
# ARMv7-A, Thumb-2, VFPv3-D16: Debian's armhf, and a device's armeabi-v7a but for its
# soft-float calling convention.
set(CERULIX_TARGET_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16")
include(${CMAKE_CURRENT_LIST_DIR}/CrossClang.cmake)
