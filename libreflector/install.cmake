# How applications find an installed libreflector: the shared library with
# its soname links, the static one, the headers under include/reflector/, a
# pkg-config file (reflector.pc) and a CMake package (find_package(reflector
# CONFIG): reflector::reflector, reflector::reflector_static).
#
# Two install components, which the Debian packages follow (deploy/):
#   library      the shared library's soname link and file, all a program
#                linked against it needs at run time
#   development  headers, the unversioned .so link, the static library, the
#                pkg-config and CMake files, the section 3 manual pages
# so `cmake --install <build> --component library`, then the same with
# `--component development`, installs the library alone, without the service.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Debian keeps libraries in its multiarch directory (lib/x86_64-linux-gnu),
# which its loader, pkg-config and CMake all search under /usr and
# /usr/local alike; GNUInstallDirs chooses it only for the prefix /usr at
# configure time, not for the prefix /usr the package is installed with.
set(reflector_library_dir ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE
   AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(reflector_library_dir lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(reflector_cmake_dir ${reflector_library_dir}/cmake/reflector)

# The library's version is its interface's, not the project's: the service
# and tools release as the project (0.x), while an application only cares
# whether the library it built against still fits. Its major number is the
# soname's and changes only with an incompatible interface, which the ABI
# check (tests/abi/) catches; a project release that leaves the library
# alone leaves its version alone.
get_target_property(reflector_library_version reflector VERSION)

install(TARGETS reflector reflector_static EXPORT reflector_targets
  # A shared object is mapped, not executed: no execute bits (Debian
  # policy), as for the static library.
  LIBRARY DESTINATION ${reflector_library_dir}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT library
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${reflector_library_dir}
    COMPONENT development)
# A stripped install (cmake --install --strip, and CPack's) strips programs
# and shared objects; the static library keeps its symbols, as a linker
# needs them, but not the debug information the ABI check compiles in.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${reflector_library_dir}/$<TARGET_FILE_NAME:reflector_static>\")
    endif()
  " COMPONENT development)
endif()
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/reflector
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# What the static library needs beyond the C compiler's own libraries is
# the C++ runtime the compiler links C++ programs with (libstdc++ and libm
# with GCC; libc++ on FreeBSD): the C++ compiler's implicit libraries less
# the C runtime's.
set(reflector_runtime_libraries ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(FILTER reflector_runtime_libraries EXCLUDE REGEX "^(c|gcc|gcc_s|gcc_eh|pthread|rt|dl)$")
list(REMOVE_DUPLICATES reflector_runtime_libraries)
list(TRANSFORM reflector_runtime_libraries PREPEND -l)
list(JOIN reflector_runtime_libraries " " reflector_private_libraries)
# A C program's build that links the static library through the CMake
# package links with the C compiler, which leaves that runtime out: the
# package's config file adds it for C links alone.
set(reflector_c_link_runtime "")
foreach(library ${reflector_runtime_libraries})
  string(REGEX REPLACE "^-l" "" library ${library})
  list(APPEND reflector_c_link_runtime "$<$<LINK_LANGUAGE:C>:${library}>")
endforeach()

# The CMake package.
install(EXPORT reflector_targets
  NAMESPACE reflector::
  FILE reflectorTargets.cmake
  DESTINATION ${reflector_cmake_dir}
  COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_SOURCE_DIR}/reflectorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/reflectorConfig.cmake
  INSTALL_DESTINATION ${reflector_cmake_dir})
# A program built against 1.x runs with any later 1.x, the soname's promise.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/reflectorConfigVersion.cmake
  VERSION ${reflector_library_version}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/reflectorConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/reflectorConfigVersion.cmake
  DESTINATION ${reflector_cmake_dir}
  COMPONENT development)

# The pkg-config file (Libs.private: that runtime), written for the prefix
# in force at install time (cmake --install --prefix, or /usr when CPack
# installs), so that the file names where the library went.
set(reflector_pc_staged ${CMAKE_CURRENT_BINARY_DIR}/reflector.pc)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(library_dir \"${reflector_library_dir}\")
  set(include_dir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(version \"${reflector_library_version}\")
  set(private_libraries \"${reflector_private_libraries}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/reflector.pc.in\" \"${reflector_pc_staged}\" @ONLY)
" COMPONENT development)
install(FILES ${reflector_pc_staged}
  DESTINATION ${reflector_library_dir}/pkgconfig
  COMPONENT development)
