# Cross build for the device: Debian armhf (32-bit ARM, hard float) with
# Debian's cross compiler and the :armhf libraries (scripts/deps.sh armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Libraries and CMake packages come from the multiarch folders
# (/usr/lib/arm-linux-gnueabihf); programs the build runs are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# Test discovery and the unit tests run under qemu. No -L: the programs load
# Debian's armhf loader and libc from their multiarch paths (the cross
# toolchain's copies in /usr/arm-linux-gnueabihf differ in version, and
# forked children crash on them); armhf children they start go through the
# kernel's binfmt handler.
find_program(VORN_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(VORN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_QEMU_ARM})
endif()
