# The CMake package of an installation: the exported targets (quorvex::quorvex,
# quorvex::yelk), the config file and its version file, so that
# find_package(quorvex 1.0) finds a compatible installation. Every build kind
# installs it the same way.
install(EXPORT quorvexTargets NAMESPACE quorvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvex)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvex)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quorvexConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvex)
