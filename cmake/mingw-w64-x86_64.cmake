# Cross-compiling for x86-64 Windows with Debian's MinGW-w64 (posix thread
# model: std::thread and std::mutex need it). The dependencies come from one
# prefix of static libraries (scripts/windows.sh builds it):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQELPUSH_MINGW_PREFIX=$HOME/.cache/qelpush/mingw-...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Try-compiles read this file again; they get the prefix passed along.
if(NOT QELPUSH_MINGW_PREFIX AND DEFINED ENV{QELPUSH_MINGW_PREFIX})
  set(QELPUSH_MINGW_PREFIX "$ENV{QELPUSH_MINGW_PREFIX}")
endif()
if(NOT QELPUSH_MINGW_PREFIX)
  message(FATAL_ERROR "QELPUSH_MINGW_PREFIX: the prefix of the Windows dependencies (scripts/windows.sh deps prints it)")
endif()
set(QELPUSH_MINGW_PREFIX "${QELPUSH_MINGW_PREFIX}" CACHE PATH "Windows dependencies (static libraries)")
# GoogleTest for Windows, in a prefix of its own (only the tests need it).
if(NOT QELPUSH_GTEST_PREFIX AND DEFINED ENV{QELPUSH_GTEST_PREFIX})
  set(QELPUSH_GTEST_PREFIX "$ENV{QELPUSH_GTEST_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QELPUSH_MINGW_PREFIX QELPUSH_GTEST_PREFIX)

# Headers and libraries only from the prefixes and the MinGW sysroot, never
# from the Linux system.
set(CMAKE_FIND_ROOT_PATH "${QELPUSH_MINGW_PREFIX}" ${QELPUSH_GTEST_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME OFF)

# Static libcurl and nghttp2: no dllimport in their headers. The prefix's
# headers are system headers, as /usr/include is on Linux (no warnings of
# theirs in ours).
set(CMAKE_C_FLAGS_INIT "-DCURL_STATICLIB -DNGHTTP2_STATICLIB -isystem ${QELPUSH_MINGW_PREFIX}/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

# What a static libcurl needs after it on every link line (nothing of it is
# linked where nothing uses it), and the compiler's own runtime (libstdc++,
# libgcc, winpthread) linked in, so a DLL needs only Windows' own beside it.
set(_qelpush_static_libs
  "${QELPUSH_MINGW_PREFIX}/lib/libnghttp2.a" "${QELPUSH_MINGW_PREFIX}/lib/libssl.a"
  "${QELPUSH_MINGW_PREFIX}/lib/libcrypto.a" -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lgdi32)
string(REPLACE ";" " " _qelpush_static_libs "${_qelpush_static_libs}")
set(CMAKE_C_STANDARD_LIBRARIES "${_qelpush_static_libs} -lkernel32" CACHE STRING "Libraries linked last")
set(CMAKE_CXX_STANDARD_LIBRARIES "${_qelpush_static_libs} -lkernel32" CACHE STRING "Libraries linked last")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
