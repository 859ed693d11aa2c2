# Read by cpack once per generator, before it packs. The Debian package's
# dependencies are read from its programs by dpkg-shlibdeps; where that is
# missing, CPack only notes it and makes a package that depends on nothing,
# which installs anywhere and then fails to run. Refuse to make that one.
cmake_policy(SET CMP0109 NEW)  # a program is what may be executed
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(REFLECTOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT REFLECTOR_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps to read its dependencies "
                        "from its programs: install dpkg-dev")
  endif()
endif()
