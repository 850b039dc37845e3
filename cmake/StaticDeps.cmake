# The libraries of the static agent build: a minimal libcurl built from Debian's curl source by
# scripts/static-curl.sh into this build folder (once per version), and the static archives of
# OpenSSL, nghttp2, zlib and c-ares from their -dev packages. Sets NETCHECK_AGENT_LIBRARIES.

set(_static_curl_script "${PROJECT_SOURCE_DIR}/scripts/static-curl.sh")
message(STATUS "Static build: minimal libcurl from ${_static_curl_script}")
execute_process(
  COMMAND bash "${_static_curl_script}" "${CMAKE_BINARY_DIR}"
  OUTPUT_VARIABLE _static_curl_prefix
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _static_curl_result)
if(NOT _static_curl_result EQUAL 0 OR NOT EXISTS "${_static_curl_prefix}/lib/libcurl.a")
  message(FATAL_ERROR
    "NETCHECK_STATIC: scripts/static-curl.sh did not build the static libcurl "
    "(exit status ${_static_curl_result}). Its messages are above; it needs the packages of "
    "`scripts/deps.sh --static` and Debian's package archive. Run it by hand with:\n"
    "  bash ${_static_curl_script} ${CMAKE_BINARY_DIR}")
endif()
message(STATUS "Static build: libcurl in ${_static_curl_prefix}")

# netcheck_static_archive(TARGET FILE PACKAGE): an imported target for one static archive.
function(netcheck_static_archive target file package)
  string(TOUPPER "NETCHECK_STATIC_${target}" var)
  find_library(${var} NAMES "${file}")
  if(NOT ${var})
    message(FATAL_ERROR "NETCHECK_STATIC: ${file} not found; it comes with the Debian package "
                        "${package} (scripts/deps.sh --static installs it)")
  endif()
  add_library(netcheck_static::${target} STATIC IMPORTED)
  set_target_properties(netcheck_static::${target} PROPERTIES IMPORTED_LOCATION "${${var}}")
endfunction()

netcheck_static_archive(crypto libcrypto.a libssl-dev)
netcheck_static_archive(ssl libssl.a libssl-dev)
netcheck_static_archive(nghttp2 libnghttp2.a libnghttp2-dev)
netcheck_static_archive(z libz.a zlib1g-dev)
netcheck_static_archive(cares libcares.a libc-ares-dev)

find_package(Threads REQUIRED)
# libcrypto loads engines and providers with dlopen and locks with pthreads.
set_target_properties(netcheck_static::crypto PROPERTIES
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
set_target_properties(netcheck_static::ssl PROPERTIES
  INTERFACE_LINK_LIBRARIES netcheck_static::crypto)
# The c-ares and OpenSSL headers are the system ones; only curl's come from the prefix.
set_target_properties(netcheck_static::cares PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CARES_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)

add_library(netcheck_static::curl STATIC IMPORTED)
set_target_properties(netcheck_static::curl PROPERTIES
  IMPORTED_LOCATION "${_static_curl_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_static_curl_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "netcheck_static::nghttp2;netcheck_static::ssl;netcheck_static::z;Threads::Threads")

set(NETCHECK_AGENT_LIBRARIES netcheck_static::curl netcheck_static::ssl netcheck_static::z
                             netcheck_static::cares)
# Everything but glibc goes into the agent executables.
set(NETCHECK_AGENT_LINK_OPTIONS -static-libstdc++ -static-libgcc)
