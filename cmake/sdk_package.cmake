# The plugin SDK as a package to build plugins against (the component "dev"): the static libraries
# of common, pluginbus and pluginsdk, their headers under include/ovrin (included as
# "pluginsdk/sdk.h", as in this tree), and the CMake package that finds them:
#
#   find_package(ovrin 0.1 REQUIRED)
#   target_link_libraries(my-plugin PRIVATE ovrin::pluginsdk)
#
# The package carries what the headers need (C++20, the include directory, nlohmann_json and
# threads) and asks the consumer's build for what the static libraries link (simdjson). Installed
# by `cmake --install <tree> --component dev`, by `make install-sdk`, and as the -dev Debian
# package of `make deb`; examples/find-package is a plugin built against it.
include(CMakePackageConfigHelpers)

set(OVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovrin)

install(TARGETS common pluginbus pluginsdk EXPORT ovrinTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
foreach(layer common pluginbus pluginsdk)
  # json_fast.h is the JSON reader's inside (simdjson), included by nothing outside src/common.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${layer}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrin/${layer} COMPONENT dev
          FILES_MATCHING PATTERN "*.h" PATTERN "json_fast.h" EXCLUDE)
endforeach()
install(EXPORT ovrinTargets NAMESPACE ovrin:: DESTINATION ${OVRIN_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ovrinConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/ovrinConfig.cmake
                              INSTALL_DESTINATION ${OVRIN_CMAKE_DIR})
# Before 1.0 a minor version may change the SDK's interface: only the same minor version matches.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ovrinConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ovrinConfig.cmake
              ${CMAKE_BINARY_DIR}/package/ovrinConfigVersion.cmake
        DESTINATION ${OVRIN_CMAKE_DIR} COMPONENT dev)
