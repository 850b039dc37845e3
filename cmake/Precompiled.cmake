# Precompiled headers for the heavy libraries: parsing GoogleTest, nlohmann-json or Boost.Asio
# costs several seconds of every file that includes them, and most test files include the first
# two. NETCHECK_PCH=OFF builds without (to check that every file includes what it uses).
option(NETCHECK_PCH "Precompile the heavy libraries' headers" ON)

# netcheck_precompile(TARGET HEADER...): TARGET's files are compiled with HEADERs parsed once.
# The headers are cmake/pch/*.h, library headers only (a project header there would hide a
# missing include).
function(netcheck_precompile target)
  if(NETCHECK_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Every test executable made in DIR with at least three files: GoogleTest, and nlohmann-json
# where it links it.
function(netcheck_precompile_tests dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    list(LENGTH sources count)
    if(NOT type STREQUAL "EXECUTABLE" OR count LESS 3 OR NOT libraries MATCHES "GTest::")
      continue()
    endif()
    if(libraries MATCHES "nlohmann_json")
      netcheck_precompile(${target} "${PROJECT_SOURCE_DIR}/cmake/pch/tests_json.h")
    else()
      netcheck_precompile(${target} "${PROJECT_SOURCE_DIR}/cmake/pch/tests.h")
    endif()
  endforeach()
endfunction()
