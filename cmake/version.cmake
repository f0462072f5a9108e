# The version lives in one place, project() in the top CMakeLists.txt. This
# file derives every form of it the sources, manual pages and packages use:
#   TERRAGRAM_VNUM      the string -V writes: major.minor.patch with a
#                       two-digit patch, then the release tag; 11 characters
#   TERRAGRAM_VNUM_MAN  the same with its hyphens escaped for groff
# and generates terragram/version.h, reached through the target
# terragram_version.
set(TERRAGRAM_RELEASE_TAG "g6-03")

if(PROJECT_VERSION_PATCH LESS 10)
  set(patch "0${PROJECT_VERSION_PATCH}")
else()
  set(patch "${PROJECT_VERSION_PATCH}")
endif()
set(TERRAGRAM_VNUM
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${patch}${TERRAGRAM_RELEASE_TAG}")
string(LENGTH "${TERRAGRAM_VNUM}" length)
if(NOT length EQUAL 11)
  message(FATAL_ERROR "the version string '${TERRAGRAM_VNUM}' must be 11 characters long")
endif()
string(REPLACE "-" "\\-" TERRAGRAM_VNUM_MAN "${TERRAGRAM_VNUM}")

set(TERRAGRAM_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${TERRAGRAM_GENERATED_INCLUDE_DIR}/terragram/version.h @ONLY)
add_library(terragram_version INTERFACE)
target_include_directories(terragram_version INTERFACE
                           $<BUILD_INTERFACE:${TERRAGRAM_GENERATED_INCLUDE_DIR}>)

# A manual page with the version filled in: man/NAME.1 becomes
# ${PROJECT_BINARY_DIR}/man/NAME.1.
function(terragram_configure_manual_page name)
  configure_file(${PROJECT_SOURCE_DIR}/man/${name}.1 ${PROJECT_BINARY_DIR}/man/${name}.1 @ONLY)
endfunction()
