# Checks the manual page: its title line carries the version, groff formats
# it without a single warning (when groff is installed), and `cmake --install`
# puts it, compressed, in share/man/man1 beside the binary of the same name in
# bin.
# Arguments: GROFF, PAGE (the page as the build configured it), VERSION,
# BUILD_DIR, PREFIX.
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"terragram ${VERSION}\"")
  message(FATAL_ERROR "the title line of ${PAGE} lacks the version ${VERSION}: ${title}")
endif()
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
                  RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff reports on ${PAGE} (status ${status}):\n${warnings}")
  endif()
else()
  message(STATUS "groff not found: formatting not checked")
endif()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${errors}")
endif()
get_filename_component(program ${PAGE} NAME_WE)
foreach(installed bin/${program} share/man/man1/${program}.1.gz)
  if(NOT EXISTS ${PREFIX}/${installed})
    message(FATAL_ERROR "cmake --install did not install ${installed}")
  endif()
endforeach()
execute_process(COMMAND gzip -d -c ${PREFIX}/share/man/man1/${program}.1.gz
                OUTPUT_VARIABLE copy RESULT_VARIABLE status)
file(READ ${PAGE} source)
if(NOT status EQUAL 0 OR NOT source STREQUAL copy)
  message(FATAL_ERROR "the installed manual page differs from ${PAGE}")
endif()
file(REMOVE_RECURSE ${PREFIX})
