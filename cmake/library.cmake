# The installed library: libterragram.so (SONAME libterragram.so.0) and
# libterragram.a, both holding the engine (noise, run, image, map) and the
# api layer, with every symbol hidden but the public interface of
# include/terragram/; the headers, the CMake package and terragram.pc.
#
# The library is made of the engine layers' own objects, compiled once:
# those layers are position-independent with hidden visibility (which costs
# the programs nothing: they are position-independent executables already),
# so that only what include/terragram/ marks TERRAGRAM_API is exported.
include(CMakePackageConfigHelpers)

set(TERRAGRAM_SOVERSION 0)
set(library_layers noise run image map api)
set(library_objects "")
foreach(layer IN LISTS library_layers)
  set_target_properties(terragram_${layer} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  list(APPEND library_objects $<TARGET_OBJECTS:terragram_${layer}>)
endforeach()

set(public_include
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(terragram_shared SHARED ${library_objects})
set_target_properties(terragram_shared PROPERTIES
  OUTPUT_NAME terragram
  EXPORT_NAME terragram
  VERSION ${PROJECT_VERSION}
  SOVERSION ${TERRAGRAM_SOVERSION})
target_include_directories(terragram_shared INTERFACE ${public_include})
target_link_libraries(terragram_shared PRIVATE
  PkgConfig::HWY PNG::PNG ZLIB::ZLIB Threads::Threads)
target_link_options(terragram_shared PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/terragram.map)
set_target_properties(terragram_shared PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/terragram.map)
# A library that forgot a dependency fails here, not in its users' builds.
if(NOT TERRAGRAM_SANITIZE)
  target_link_options(terragram_shared PRIVATE -Wl,--no-undefined)
endif()

add_library(terragram_static STATIC ${library_objects})
set_target_properties(terragram_static PROPERTIES
  OUTPUT_NAME terragram
  EXPORT_NAME terragram_static)
target_include_directories(terragram_static INTERFACE ${public_include})
# The installed package finds these again under its own names.
target_link_libraries(terragram_static INTERFACE
  $<BUILD_INTERFACE:PkgConfig::HWY> $<INSTALL_INTERFACE:PkgConfig::terragram_HWY>
  PNG::PNG ZLIB::ZLIB Threads::Threads)

install(TARGETS terragram_shared EXPORT terragramTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
          NAMELINK_COMPONENT development)
install(TARGETS terragram_static EXPORT terragramTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/terragram/terragram.h include/terragram/terragram.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/terragram COMPONENT development)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/terragram)
install(EXPORT terragramTargets NAMESPACE terragram:: DESTINATION ${cmake_dir}
  COMPONENT development)
configure_package_config_file(cmake/terragramConfig.cmake.in
  ${PROJECT_BINARY_DIR}/terragramConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/terragramConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/terragramConfig.cmake
              ${PROJECT_BINARY_DIR}/terragramConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT development)

# pkg-config: the prefix is the one the files are installed under, written
# when they are installed (so `cmake --install --prefix DIR` and the Debian
# packages each get their own), and the include path is plain: under /usr
# pkg-config leaves it out, as for any library in the system's folders.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TERRAGRAM_PC_PREFIX "@TERRAGRAM_INSTALLED_PREFIX@")
configure_file(cmake/terragram.pc.in ${PROJECT_BINARY_DIR}/terragram.pc.in @ONLY)
install(CODE "
  set(TERRAGRAM_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/terragram.pc.in\" \"${PROJECT_BINARY_DIR}/installed/terragram.pc\" @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/installed/terragram.pc DESTINATION ${pc_dir}
  COMPONENT development)
