# Warning flags the project holds itself to; applied per target. NETCHECK_WERROR turns them
# into errors (CI builds that way).
set(NETCHECK_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wconversion
    -Wsign-conversion)
# g++ 12's -Wrestrict reports std::string's own internal copies at -O2 and above as
# overlapping (GCC bug 105329), in code that is correct; later versions do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NETCHECK_WARNINGS -Wno-restrict)
endif()
if(NETCHECK_WERROR)
  list(APPEND NETCHECK_WARNINGS -Werror)
endif()

function(netcheck_warnings target)
  target_compile_options(${target} PRIVATE ${NETCHECK_WARNINGS})
endfunction()
