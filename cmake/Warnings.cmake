# Warning flags the project holds itself to; applied per target. NETCHECK_WERROR turns them
# into errors (CI builds that way).
set(NETCHECK_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wconversion
    -Wsign-conversion)
if(NETCHECK_WERROR)
  list(APPEND NETCHECK_WARNINGS -Werror)
endif()

function(netcheck_warnings target)
  target_compile_options(${target} PRIVATE ${NETCHECK_WARNINGS})
endfunction()
