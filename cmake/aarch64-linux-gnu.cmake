# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and arm64 libraries installed through multiarch
# (libgmp-dev:arm64, libssl-dev:arm64). The core's own compile options
# (-ffp-contract=off and the rest) come from CMakeLists.txt as on any target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TALLIX_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${TALLIX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TALLIX_CROSS_TRIPLE}-g++)

# Libraries and headers of the target come from the multiarch directories
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu) that the
# cross compiler searches by itself; pkg-config reads the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TALLIX_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH /usr/${TALLIX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# How to run the target's programs on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/${TALLIX_CROSS_TRIPLE})
