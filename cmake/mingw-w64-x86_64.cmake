# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::mutex needs). Use with
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PERMUT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PERMUT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PERMUT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PERMUT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PERMUT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Statically linked, so that permut.exe needs nothing but Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# GCC may keep 32-byte AVX values in stack slots that it assumes aligned, while
# Windows aligns the stack to 16 bytes only; the assembler's unaligned moves
# make the AVX2 lanes safe there.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
