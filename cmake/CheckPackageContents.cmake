# Run by cpack after it has installed each component into its staging folder and before it
# makes the packages: a component whose folder holds no program is an error, not an empty
# package (one that, installed over the real one, would take the real one's files away).
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  file(GLOB_RECURSE programs LIST_DIRECTORIES false "${root}/usr/bin/*" "${root}/usr/sbin/*")
  if(NOT programs)
    message(FATAL_ERROR
      "cpack: the ${component} package would hold no program (nothing under ${root}/usr/bin). "
      "Build its targets first (cmake --build --preset NAME) in a build that makes them.")
  endif()
endforeach()
