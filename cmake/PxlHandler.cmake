# pxl_add_handler(<target> [OUTPUT_NAME <name>] SOURCES <file>...): a handler library over
# Pxl::handler_kit. It is a loadable module named <name>.dll (the directory scan looks for
# "*.DLL"; <name> defaults to <target>) that exports its C entry points and nothing else:
# hidden visibility, a version script that keeps C++ symbols local, and every symbol resolved
# at link time so that a missing library shows when building, not when loading.
#
# Installed with the CMake package (find_package(Pxl) includes it); the project's own build
# includes the same file.
function(pxl_add_handler target)
  set(map "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/c_exports.map")
  cmake_parse_arguments(H "" "OUTPUT_NAME" "SOURCES" ${ARGN})
  if(NOT H_SOURCES)
    message(FATAL_ERROR "pxl_add_handler(${target}): no SOURCES")
  endif()
  if(NOT H_OUTPUT_NAME)
    set(H_OUTPUT_NAME ${target})
  endif()
  add_library(${target} MODULE ${H_SOURCES})
  target_link_libraries(${target} PRIVATE Pxl::handler_kit)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${H_OUTPUT_NAME}
                        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  # Sanitizer runtimes of clang live in the executable: such builds cannot resolve everything
  # at link time (the project's build says so through PXL_LINK_CHECK).
  if(DEFINED PXL_LINK_CHECK)
    set(check ${PXL_LINK_CHECK})
  else()
    set(check -Wl,--no-undefined)
  endif()
  target_link_options(${target} PRIVATE ${check} -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
