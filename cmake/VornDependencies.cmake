# Every dependency comes from a Debian package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the reference C implementation that Debian ships inside its Rust
# crate package, compiled here with every x86-64 SIMD variant; the library's
# dispatcher picks the best one at run time.
file(GLOB VORN_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT VORN_BLAKE3_DIRS COMPARE NATURAL)
list(POP_BACK VORN_BLAKE3_DIRS VORN_BLAKE3_DIR)
if(NOT VORN_BLAKE3_DIR OR NOT EXISTS ${VORN_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (librust-blake3-dev)")
endif()
add_library(vorn_blake3 STATIC
  ${VORN_BLAKE3_DIR}/blake3.c
  ${VORN_BLAKE3_DIR}/blake3_dispatch.c
  ${VORN_BLAKE3_DIR}/blake3_portable.c
  ${VORN_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VORN_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VORN_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VORN_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vorn_blake3 SYSTEM PUBLIC ${VORN_BLAKE3_DIR})
set_target_properties(vorn_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
