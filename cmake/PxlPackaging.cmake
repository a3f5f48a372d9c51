# Installation beyond the targets' own rules (headers, pkg-config file, CMake package config)
# and the Debian package: `cmake --install BUILD [--prefix DIR]`, `cpack -G DEB` in BUILD.
include(CMakePackageConfigHelpers)

# Installing and packaging copy what was built and build nothing: a test that packages while
# other tests run must not rebuild the tree under them ("make install" needs "make" first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pxl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# pkg-config: relocatable, so that an install under another --prefix works unchanged.
file(RELATIVE_PATH PXL_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" PXL_PC_TO_PREFIX "${PXL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/pxlmain.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/pxlmain.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/pxlmain.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The handler kit's module, for authors of handler libraries who build without CMake.
configure_file(${PROJECT_SOURCE_DIR}/cmake/pxl-handler-kit.pc.in
               ${PROJECT_BINARY_DIR}/pkgconfig/pxl-handler-kit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/pxl-handler-kit.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(Pxl) with the imported target Pxl::pxlmain.
set(PXL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Pxl)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PxlConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/PxlConfig.cmake
                              INSTALL_DESTINATION ${PXL_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/PxlConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/PxlConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/PxlConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/PxlHandler.cmake
              ${PROJECT_SOURCE_DIR}/cmake/c_exports.map
        DESTINATION ${PXL_CMAKE_DIR})
# For authors of handler libraries: the guide, and the template project they copy.
install(FILES ${PROJECT_SOURCE_DIR}/doc/handlers.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/handler-template DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package of everything installed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pxl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pxl")
set(CPACK_PACKAGE_CONTACT "pxl maintainers <pxl@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "image-handler library with handler libraries for BMP, PNG, JPEG, GIF, TIFF and WebP")
set(CPACK_PACKAGE_DESCRIPTION "libpxlmain reads and writes images of many formats through \
separately installed handler libraries registered in the user profile. This package holds the \
library, its handler libraries, the headers and the pxl command-line tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_STRIP_FILES TRUE)
# Dependencies from the shared objects themselves (dpkg-shlibdeps); the package's own
# libraries are found in the staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
include(CPack)
