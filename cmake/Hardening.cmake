# The hardening Debian's dpkg-buildflags gives a package (with hardening=+all), for every
# optimised build that is not instrumented: fortified libc calls, stack protector and stack
# clash protection, control-flow protection, position-independent executables and a read-only
# relocation table bound at start (relro, now). `hardening-check` passes on the packaged
# binaries. Debug builds leave out _FORTIFY_SOURCE (it needs optimisation); the sanitizer and
# fuzzer builds leave it all out (their runtimes bring their own checks).
include(CheckPIESupported)

set(_netcheck_harden_default ON)
if(NETCHECK_SANITIZE OR NETCHECK_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_netcheck_harden_default OFF)
endif()
option(NETCHECK_HARDEN "Compile and link with Debian's hardening flags" ${_netcheck_harden_default})

if(NETCHECK_HARDEN)
  # Any _FORTIFY_SOURCE the environment's flags carry is replaced, not defined twice.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong
                      -fstack-clash-protection -fcf-protection)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
