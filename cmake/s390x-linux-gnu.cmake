# Cross build for 64-bit IBM Z Linux with Debian's g++-s390x-linux-gnu; see
# debian-cross.cmake. s390x is big-endian: the one target on which a byte
# order assumed anywhere in the core would change bytes, hashes or sums.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TALLIX_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
