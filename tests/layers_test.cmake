# The layers' rules, checked against the build's include views
# (cmake/layers.cmake): each case compiles one #include as a file of the
# given folder would, and the include must build, or fail because that
# folder may not see the header.
# Arguments: CXX, BUILD_DIR, SOURCE_DIR, GENERATED_DIR.
set(cases
  # folder    header                        expected
  "noise      map/render.h                  refused"  # the engine's bottom sees nothing above it
  "image      map/render.h                  refused"
  "map        noise/noise_simd.h            builds"
  "map        formats/tile_images.h         refused"  # formats sit above the engine
  "api        formats/heightmap.h           refused"  # the library holds the engine only
  "api        platform/signals.h            refused"
  "formats    map/render.h                  builds"
  "formats    platform/runtime_config.h     refused"
  "platform   formats/tile_images.h         refused"
  "platform   shell/shell.h                 refused"  # shared services never reach into a front end
  "shell      platform/signals.h            builds"
  "explore    formats/tile_images.h         builds"
  "explore    platform/runtime_config.h     builds"
  "explore    shell/map_arguments.h         refused"  # only the command language uses shell/
  "export     shell/shell.h                 refused"
  "export     explore/routes.h              refused"  # front ends do not use each other
  "explore    export/archive/pmtiles.h      refused")

set(failures "")
foreach(case IN LISTS cases)
  string(REGEX MATCHALL "[^ ]+" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  set(view ${BUILD_DIR}/layers/${folder})
  if(NOT IS_DIRECTORY ${view})
    list(APPEND failures "${folder}: no include view ${view}")
    continue()
  endif()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/layer_probe_${folder}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -DBOOST_BEAST_USE_STD_STRING_VIEW
            -iquote ${view} -I${SOURCE_DIR}/include -I${GENERATED_DIR}
            ${probe}
    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expected STREQUAL "builds" AND NOT status EQUAL 0)
    list(APPEND failures "${folder} should see ${header}, but:\n${errors}")
  elseif(expected STREQUAL "refused")
    if(status EQUAL 0)
      list(APPEND failures "${folder} sees ${header}, which its layer may not use")
    elseif(NOT errors MATCHES "${header}: No such file or directory")
      list(APPEND failures "${folder} including ${header} failed for another reason:\n${errors}")
    endif()
  endif()
endforeach()
if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "${text}")
endif()
