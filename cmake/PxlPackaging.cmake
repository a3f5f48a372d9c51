# Installation beyond the targets' own rules (headers, pkg-config file, CMake package config)
# installed by `cmake --install BUILD [--prefix DIR]`; the Debian packages (debian/) are made of it.
include(CMakePackageConfigHelpers)

# Installing and packaging copy what was built and build nothing: a test that packages while
# other tests run must not rebuild the tree under them ("make install" needs "make" first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pxl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# pkg-config files: the prefix is the one the tree is installed under (cmake --install --prefix,
# or the configured one), written into each file as it is installed: under /usr the flags name
# /usr itself (-I/usr/include, which pkg-config then leaves out as a system folder). Each install
# writes its own copies, so that installs of one tree into several prefixes at once do not meet.
function(pxl_install_pkgconfig name)
  set(PXL_PC_PREFIX "@PXL_PC_PREFIX@")  # kept for the install to fill in
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in @ONLY)
  install(CODE "
    set(PXL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 pxl_pc_tag \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(pxl_pc_dir \"${PROJECT_BINARY_DIR}/pkgconfig/\${pxl_pc_tag}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in\" \"\${pxl_pc_dir}/${name}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
         FILES \"\${pxl_pc_dir}/${name}.pc\")
  ")
endfunction()
pxl_install_pkgconfig(pxlmain)
# The handler kit's module, for authors of handler libraries who build without CMake.
pxl_install_pkgconfig(pxl-handler-kit)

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

# The Debian packages are built from debian/ (dpkg-buildpackage), over this same install.
