# Build conventions shared by every component.

set(PXL_WARNINGS -Wall -Wextra -Wshadow -Wno-missing-field-initializers)

if(PXL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PXL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Shared objects must resolve every symbol at link time, so a missing dependency shows at build
# time. Clang's sanitizer runtimes live in the executable, so sanitized clang builds skip it.
if(PXL_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(PXL_LINK_CHECK "")
else()
  set(PXL_LINK_CHECK -Wl,--no-undefined)
endif()
# Every shared object but libpxlmain.so (which lists its exports by name) exports only C symbols.
set(PXL_C_EXPORTS -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/c_exports.map)

# Applies the project's warnings and the public include folder (include/, for <pxl/...>) to a
# target. A library publishes that folder and its own public headers only; its private headers
# stay PRIVATE to it.
function(pxl_target target)
  target_compile_options(${target} PRIVATE ${PXL_WARNINGS})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  if(PXL_TEST_SEAMS)
    target_compile_definitions(${target} PRIVATE PXL_TEST_SEAMS=1)
  endif()
endfunction()

# A handler library: a shared object named NAME.dll (the directory scan looks for "*.DLL").
function(pxl_handler_library target output_dir)
  add_library(${target} MODULE ${ARGN})
  pxl_target(${target})
  target_link_libraries(${target} PRIVATE pxlutil pxlos2)
  # Installed under LIBDIR/pxl/handlers: the libraries they link are two levels up.
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll"
                        LIBRARY_OUTPUT_DIRECTORY ${output_dir} INSTALL_RPATH "$ORIGIN/../..")
  target_link_options(${target} PRIVATE ${PXL_LINK_CHECK} ${PXL_C_EXPORTS})
  # The project's own handler libraries (not the tests'), each of which `pxl check` must pass.
  if(output_dir STREQUAL PXL_HANDLER_DIR)
    set_property(GLOBAL APPEND PROPERTY PXL_HANDLER_LIBRARIES ${target})
  endif()
endfunction()

# Adds the named components (folders relative to the current source folder, each with a
# CMakeLists.txt). Every component is required: one that is missing stops the configuration
# with its name, before anything is compiled.
function(pxl_add_components)
  foreach(component IN LISTS ARGN)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${component})
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${dir})
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      message(FATAL_ERROR "pxl: component ${name}/ is missing (no ${name}/CMakeLists.txt)")
    endif()
    add_subdirectory(${component})
  endforeach()
endfunction()

# Test-only: compiles TARGET against the private headers of the named components (folders
# relative to the source root, e.g. platform, pxlmain), which no library publishes.
function(pxl_internal_headers target)
  foreach(component IN LISTS ARGN)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${component})
      message(FATAL_ERROR "pxl: ${target} needs the headers of component ${component}/, which is missing")
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/${component})
  endforeach()
endfunction()

# A GoogleTest program registered with ctest, one ctest test per test case.
function(pxl_gtest target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  pxl_target(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${T_LIBS} pxl_testsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
