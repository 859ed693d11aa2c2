# Builds the Debian packages from BUILD_DIR into PACKAGE_DIR and unpacks
# them, all made afresh.
foreach(variable CPACK_COMMAND BUILD_DIR PACKAGE_DIR UNPACKED_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PACKAGE_DIR} ${UNPACKED_DIR})
file(MAKE_DIRECTORY ${PACKAGE_DIR} ${UNPACKED_DIR})

execute_process(
  COMMAND ${CPACK_COMMAND} -G DEB -B ${PACKAGE_DIR} --config ${BUILD_DIR}/CPackConfig.cmake
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result}):\n${output}")
endif()

# One package per install component: the service's, whose contents go to
# UNPACKED_DIR, and the library's two, each unpacked beside it into
# UNPACKED_DIR-PACKAGE.
file(GLOB packages ${PACKAGE_DIR}/*.deb)
set(expected reflector libreflector1 libreflector-dev)
set(found "")
foreach(package ${packages})
  execute_process(
    COMMAND dpkg-deb -f ${package} Package
    OUTPUT_VARIABLE name
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -f ${package} failed (${result})")
  endif()
  list(APPEND found ${name})
  if(name STREQUAL "reflector")
    set(destination ${UNPACKED_DIR})
  else()
    set(destination ${UNPACKED_DIR}-${name})
    file(REMOVE_RECURSE ${destination})
  endif()
  execute_process(
    COMMAND dpkg-deb -x ${package} ${destination}
    RESULT_VARIABLE result
    ERROR_VARIABLE unpack_error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x failed (${result}): ${unpack_error}")
  endif()
  message(STATUS "built and unpacked ${package}")
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "expected the packages ${expected} in ${PACKAGE_DIR}, found ${found}:\n${output}")
endif()
