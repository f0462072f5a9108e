# The engine in WebAssembly (scripts/build-wasm.sh configures this with
# emcmake): the layers noise, run, image, map and api compiled from the
# same sources as the native library, with Highway's WASM target (SIMD128)
# as the one static target, linked into the JavaScript package's module
# (js/engine/), and the package folder assembled in build-wasm/package/.
#
# zlib and libpng are built from Debian's sources of the packages the native
# build links (scripts/setup-wasm.sh puts them in build-wasm/deps/).
# Emscripten's sysroot hides /usr/include, so Highway's and png++'s headers
# are reached through a folder of links.
enable_language(C)

set(TERRAGRAM_WASM_DEPS ${PROJECT_SOURCE_DIR}/build-wasm/deps CACHE PATH
    "Sources of zlib and libpng for the WebAssembly build (scripts/setup-wasm.sh)")
set(zlib_dir ${TERRAGRAM_WASM_DEPS}/zlib)
set(libpng_dir ${TERRAGRAM_WASM_DEPS}/libpng)
if(NOT EXISTS ${zlib_dir}/zlib.h OR NOT EXISTS ${libpng_dir}/png.h)
  message(FATAL_ERROR "zlib's and libpng's sources are missing from ${TERRAGRAM_WASM_DEPS}: "
                      "run scripts/setup-wasm.sh")
endif()

set(system_include /usr/include CACHE PATH "Where Highway's and png++'s headers are")
set(wasm_include ${PROJECT_BINARY_DIR}/wasm-include)
file(MAKE_DIRECTORY ${wasm_include})
foreach(dir hwy png++)
  if(NOT EXISTS ${system_include}/${dir})
    message(FATAL_ERROR "${system_include}/${dir} is missing: run scripts/setup-wasm.sh")
  endif()
  file(CREATE_LINK ${system_include}/${dir} ${wasm_include}/${dir} SYMBOLIC)
endforeach()
foreach(header zlib.h zconf.h)
  file(CREATE_LINK ${zlib_dir}/${header} ${wasm_include}/${header} SYMBOLIC)
endforeach()
foreach(header png.h pngconf.h)
  file(CREATE_LINK ${libpng_dir}/${header} ${wasm_include}/${header} SYMBOLIC)
endforeach()
configure_file(${libpng_dir}/scripts/pnglibconf.h.prebuilt ${wasm_include}/pnglibconf.h COPYONLY)

# 64-bit file offsets everywhere (zlib's adler32_combine64 among them).
add_compile_definitions(_LARGEFILE64_SOURCE=1 _LFS64_LARGEFILE=1)
# C++ exceptions cross the engine's own frames up to the C API's wall.
add_compile_options(-fexceptions)
add_link_options(-fexceptions)

add_library(wasm_zlib STATIC)
foreach(name adler32 crc32 deflate inflate inffast inftrees trees zutil)
  target_sources(wasm_zlib PRIVATE ${zlib_dir}/${name}.c)
endforeach()
target_compile_definitions(wasm_zlib PRIVATE HAVE_UNISTD_H)
target_compile_options(wasm_zlib PRIVATE -w)
target_include_directories(wasm_zlib PUBLIC ${wasm_include})

add_library(wasm_png STATIC)
foreach(name png pngerror pngget pngmem pngset pngtrans pngwio pngwrite pngwtran pngwutil)
  target_sources(wasm_png PRIVATE ${libpng_dir}/${name}.c)
endforeach()
target_compile_options(wasm_png PRIVATE -w)
target_link_libraries(wasm_png PUBLIC wasm_zlib)

include(cmake/layers.cmake)
terragram_layer(noise)
terragram_layer(run)
terragram_layer(image run)
terragram_layer(map noise run image)
terragram_layer(api noise run image map)
# Highway's WebAssembly target only, dispatched statically; its headers
# push a target attribute that clang reports as unused on every function
# without SIMD.
target_compile_definitions(terragram_noise PUBLIC HWY_COMPILE_ONLY_STATIC=1)
target_compile_options(terragram_noise PUBLIC -msimd128 -Wno-pragma-clang-attribute)
target_include_directories(terragram_noise PUBLIC ${wasm_include})
target_link_libraries(terragram_image PUBLIC wasm_png)
set_source_files_properties(src/api/c_api.cpp PROPERTIES
  COMPILE_DEFINITIONS TERRAGRAM_PROJECT_VERSION="${PROJECT_VERSION}")

add_subdirectory(js)

# The C library's mathematics as the engine uses it, for comparison with
# the native build's (tests/wasm/libm.test.mjs): a Node.js program that
# writes its results to a file.
add_executable(libm_probe ${PROJECT_SOURCE_DIR}/tests/wasm/libm_probe.cpp)
set_target_properties(libm_probe PROPERTIES
  SUFFIX .cjs RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
target_link_options(libm_probe PRIVATE -sENVIRONMENT=node -sSINGLE_FILE=1 -sNODERAWFS=1)

# The noise kernel's speed in Node.js (bench/wasm_noise.sh).
add_executable(noise_speed ${PROJECT_SOURCE_DIR}/bench/wasm/noise_speed.cpp)
target_link_libraries(noise_speed PRIVATE terragram_noise)
target_include_directories(noise_speed PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(noise_speed PROPERTIES
  SUFFIX .cjs RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_link_options(noise_speed PRIVATE -sENVIRONMENT=node -sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1)
