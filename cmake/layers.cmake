# terragram_layer(<folder> <folders it may use>...)
#
# Makes the static library terragram_<folder> from src/<folder>/*.cpp,
# linked to the libraries of the folders it may use. Its sources find
# project headers (quoted includes) only in a directory of links, one per
# allowed folder and one to itself, so including a header of any other
# folder fails to compile: "fatal error: shell/map.h: No such file or
# directory". Each folder's list must name, besides its direct uses, the
# folders its used headers include in turn. The include directory is a
# property of the sources, so that any target of the same directory that
# compiles them (the installed library) sees the same folders.
function(terragram_layer name)
  set(uses ${ARGN})
  set(view ${PROJECT_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(folder ${name} ${uses})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()
  # A front end may group its files in folders of its own (export/archive).
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(APPEND sources ${TERRAGRAM_LAYER_EXTRA_SOURCES})
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-iquote${view}")
  add_library(terragram_${name} STATIC ${sources})
  target_include_directories(terragram_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  foreach(folder ${uses})
    target_link_libraries(terragram_${name} PUBLIC terragram_${folder})
  endforeach()
endfunction()
