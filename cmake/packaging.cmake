# Installation by component, and the Debian packages CPack builds from it
# (`cpack -G DEB` in the build folder, or scripts/make-packages.sh).
#
# Every install() rule names one of these components; each becomes a package:
#   programs     terragram         the programs and their manual pages
#   library      libterragram0     the shared library (its SONAME's major 0)
#   development  libterragram-dev  headers, static library, CMake and
#                                  pkg-config files, the .so link
#   python       python3-terragram the Python package (terragram module,
#                                  the engine linked in statically)
# For the library: install(TARGETS ... LIBRARY COMPONENT library
# NAMELINK_COMPONENT development ARCHIVE COMPONENT development).
# Configuration fails on an install rule without a component.

# Libraries go to lib/<multiarch> (lib/x86_64-linux-gnu) on Debian whatever the
# prefix: ld.so and pkg-config search /usr/local/lib/<multiarch> too, and the
# packages need that folder under /usr.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
find_program(GZIP_PROGRAM gzip REQUIRED)

# Directories the packages create are 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A program's binary and its manual page (man/NAME.1, version filled in,
# compressed as Debian installs manual pages) in the programs component.
function(terragram_install_program name)
  terragram_configure_manual_page(${name})
  set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
  # -n leaves the name and time out of the archive: the same page gives the
  # same bytes.
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -k -f ${page} COMMAND_ERROR_IS_FATAL ANY)
  set_property(GLOBAL APPEND PROPERTY TERRAGRAM_PROGRAMS ${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endfunction()

set(TERRAGRAM_MAINTAINER "terragram maintainers <maintainers@users.noreply.c-seed-01ab8dfb.example>"
    CACHE STRING "The packages' maintainer, as Name <address>")

# The Debian packages. Called at the end of the top CMakeLists.txt, once every
# install rule exists.
function(terragram_packages)
  get_cmake_property(components COMPONENTS)
  if("Unspecified" IN_LIST components)
    message(FATAL_ERROR "an install() rule names no COMPONENT: give it one of those "
                        "in cmake/packaging.cmake")
  endif()
  set(package_programs terragram)
  set(package_library libterragram0)
  set(package_development libterragram-dev)
  set(package_python python3-terragram)

  set(doc_dir ${PROJECT_BINARY_DIR}/debian)
  # The changelog's date is the last commit's, so that a commit packages to
  # the same bytes; outside git, SOURCE_DATE_EPOCH or now.
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  foreach(component IN LISTS components)
    set(package ${package_${component}})
    if(NOT package)
      message(FATAL_ERROR "install component '${component}' has no Debian package: "
                          "add it to cmake/packaging.cmake")
    endif()
    # Each package carries its copyright and its changelog in
    # /usr/share/doc/<package>.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
                   ${doc_dir}/${package}/changelog.Debian @ONLY)
    execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -f ${doc_dir}/${package}/changelog.Debian
                    COMMAND_ERROR_IS_FATAL ANY)
    # Only the packages get them, not `cmake --install`.
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                  ${doc_dir}/${package}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
            EXCLUDE_FROM_ALL)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  endforeach()

  set(CPACK_COMPONENTS_ALL ${components})
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_NAME terragram)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TERRAGRAM_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION graphics)
  set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION [[procedural terrain maps as indexed PNG images
terragram renders procedural terrain maps, bit for bit the same on every
machine, as palette-indexed PNG images. It reads a small command language
from its arguments or an interactive prompt.

terragram-explore serves the same maps as tiles to a browser viewer, over
HTTP on the local machine; terragram-export writes them as files for other
programs.]])
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_LIBRARY_DESCRIPTION [[procedural terrain maps - shared library
libterragram renders terragram's procedural terrain maps, bit for bit the
same on every machine: palette indices, shaped heights or PNG images.

This package holds the shared library.]])
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  # The static library (terragram.pc's Libs.private) needs the
  # dependencies' own development packages.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "${package_library} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}), libpng-dev, zlib1g-dev, libhwy-dev")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION [[procedural terrain maps - development files
libterragram renders terragram's procedural terrain maps, bit for bit the
same on every machine: palette indices, shaped heights or PNG images.

This package holds the C and C++ headers, the static library, and the
files find_package and pkg-config read.]])
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The module is built for Debian's python3 (its ABI tag is in the file name).
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-dask")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION [[procedural terrain maps - Python 3 module
The terragram module gives terragram's procedural terrain maps, bit for bit
the same on every machine, as numpy arrays: shaped heights, palette indices,
palettes and PNG files; terragram.dask builds lazy Dask arrays of windows
larger than memory, one render per chunk.]])
  # The library is registered with ldconfig by a trigger, as Debian's library
  # packages are, not by maintainer scripts.
  # Its shlibs file is written here rather than by CPack, which would look
  # for a soname in every package's shared objects, the Python module's too
  # (an extension module has none, by design).
  file(WRITE ${PROJECT_BINARY_DIR}/debian/shlibs
       "libterragram ${TERRAGRAM_SOVERSION} ${package_library} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})\n")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PROJECT_BINARY_DIR}/debian/shlibs)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/without_ldconfig_scripts.cmake)
  include(CPack)
endfunction()
