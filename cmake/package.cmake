# What gets installed, and the Debian package.
#
# Components:
#   programs  plotra-plugin, plugin-host and plotra-devservice, into bin/ (`make install` installs
#             this component only). The libraries are static and private to this tree; the
#             example plugin, the tests and the benchmarks stay in the build tree.
#   docs      the README, and a man page for each program made from its --help by help2man (the
#             `manpages` target; help2man is installed for `make deb` only).
#   dev       the plugin SDK: headers, static libraries and the find_package(ovrin) files
#             (cmake/sdk_package.cmake).
#
# `make deb` (cpack -G DEB in the build tree) makes one package per component group:
# build/plotra-plugin_<version>_<arch>.deb from the group "runtime" (programs and docs), with its
# dependencies read from the libraries the programs use (dpkg-shlibdeps), and
# build/libovrin-pluginsdk-dev_<version>_<arch>.deb from the group "sdk" (dev), which depends on
# the development packages of what the SDK's libraries link.
include(${CMAKE_CURRENT_LIST_DIR}/sdk_package.cmake)

set(OVRIN_PROGRAMS plotra-plugin plugin-host plotra-devservice)
install(TARGETS ${OVRIN_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# Debian's place for a package's documents is named after the package, not the project.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/plotra-plugin COMPONENT docs)

# Man pages: help2man runs each program's --help and --version. Compressed as Debian keeps them.
find_program(OVRIN_HELP2MAN help2man)
set(OVRIN_MAN_SUMMARY_plotra-plugin "Plotra script-writing tools for the Ovrin agent host")
set(OVRIN_MAN_SUMMARY_plugin-host "run a plugin of the Ovrin plugin SDK by hand or serve it over MCP")
set(OVRIN_MAN_SUMMARY_plotra-devservice "a stand-in Plotra service on 127.0.0.1 for development")
set(OVRIN_MAN_PAGES)
foreach(program ${OVRIN_PROGRAMS})
  list(APPEND OVRIN_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
endforeach()
if(OVRIN_HELP2MAN)
  foreach(program ${OVRIN_PROGRAMS})
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${OVRIN_HELP2MAN} --no-info "--name=${OVRIN_MAN_SUMMARY_${program}}"
              --output=${CMAKE_BINARY_DIR}/man/${program}.1 $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/man/${program}.1
      DEPENDS ${program}
      COMMENT "help2man: ${program}.1"
      VERBATIM)
  endforeach()
  add_custom_target(manpages DEPENDS ${OVRIN_MAN_PAGES})
else()
  add_custom_target(manpages
    COMMAND ${CMAKE_COMMAND} -E echo "the man pages need help2man: run scripts/install-deps.sh deb"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
# OPTIONAL: a tree that never made them installs the rest; `make deb` makes them first.
install(FILES ${OVRIN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs OPTIONAL)

set(CPACK_PACKAGE_NAME plotra-plugin)
set(CPACK_PACKAGE_VENDOR "Ovrin Plotra plugin developers")
set(CPACK_PACKAGE_CONTACT "Ovrin Plotra plugin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs docs dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME plotra-plugin)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME DEB-DEFAULT)
# The plugin loads libcurl when it first needs it (src/plotra/http.cpp), so dpkg-shlibdeps, which
# reads the programs' linked libraries, cannot see it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcurl4 (>= 7.88), ca-certificates")
# Each package's description starts with its own summary line. (CPack would put one package-wide
# CPACK_PACKAGE_DESCRIPTION_SUMMARY above every package's description; it is left unset for that.)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Plotra script-writing tools for the Ovrin agent host
plotra-plugin gives an Ovrin agent 46 tools for the Plotra short-drama
script-writing service; the host starts it and speaks length-prefixed JSON
frames over its standard input and output. plugin-host runs any plugin of the
Ovrin plugin SDK by hand (tools, call, shell) or serves its tools to an MCP
client (mcp). plotra-devservice is a stand-in Plotra service on 127.0.0.1 with
made-up data, for trying the plugin without an account.")

set(CPACK_DEBIAN_SDK_PACKAGE_NAME libovrin-pluginsdk-dev)
set(CPACK_DEBIAN_SDK_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10), libsimdjson-dev")
set(CPACK_DEBIAN_SDK_DESCRIPTION
    "Ovrin plugin SDK: headers, static libraries and CMake package
The Ovrin plugin SDK: the headers and static libraries for writing a tool
plugin for the Ovrin agent host in C++20, with the CMake package that finds
them: find_package(ovrin) and link ovrin::pluginsdk.")

include(CPack)
cpack_add_component_group(runtime DISPLAY_NAME "plotra-plugin"
                          DESCRIPTION "The plugin, plugin-host and the stand-in service")
cpack_add_component(programs GROUP runtime DISPLAY_NAME "Programs")
cpack_add_component(docs GROUP runtime DISPLAY_NAME "README and man pages")
cpack_add_component_group(sdk DISPLAY_NAME "Ovrin plugin SDK"
                          DESCRIPTION "Headers, static libraries and CMake package of the SDK")
cpack_add_component(dev GROUP sdk DISPLAY_NAME "Plugin SDK for development")
