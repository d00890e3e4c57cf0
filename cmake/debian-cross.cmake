# What every cross build with Debian's cross compilers shares. The per-target
# toolchain files (cmake/<triple>.cmake) set CMAKE_SYSTEM_PROCESSOR and
# TALLIX_CROSS_TRIPLE, then include this file. The core's own compile options
# (-ffp-contract=off and the rest) come from CMakeLists.txt as on any target.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TALLIX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TALLIX_CROSS_TRIPLE}-g++)

# The target's C and C++ runtime come with the cross compiler (in
# /usr/<triple>). Its GMP and libcrypto are Debian's packages for the target
# architecture unpacked into build/cross-libs/<processor> (make cross-deps):
# headers under usr/include and usr/include/<triple>, libraries and .pc files
# under usr/lib/<triple>. pkg-config reads only those .pc files and prefixes
# their paths with that directory. The executables keep that library
# directory as their run path, which qemu-user follows.
set(TALLIX_CROSS_LIBS ${CMAKE_CURRENT_LIST_DIR}/../build/cross-libs/${CMAKE_SYSTEM_PROCESSOR})
cmake_path(NORMAL_PATH TALLIX_CROSS_LIBS)
set(ENV{PKG_CONFIG_LIBDIR} "${TALLIX_CROSS_LIBS}/usr/lib/${TALLIX_CROSS_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TALLIX_CROSS_LIBS}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TALLIX_CROSS_LIBS}/usr/include/${TALLIX_CROSS_TRIPLE}")

set(CMAKE_FIND_ROOT_PATH /usr/${TALLIX_CROSS_TRIPLE} ${TALLIX_CROSS_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How to run the target's programs on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR};-L;/usr/${TALLIX_CROSS_TRIPLE})
