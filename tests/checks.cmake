# What the launcher ships with, checked as a user or a packager meets it:
# the manual page, the install tree, the Debian package and the hardened
# binary; and the static checks of the sources. A missing tool fails its test.

function(launcher_find_tool var name package)
  find_program(${var} ${name})
  if(NOT ${var})
    message(WARNING "${name} not found (Debian package ${package}): its test will fail")
  endif()
endfunction()

launcher_find_tool(LAUNCHER_GROFF groff groff-base)
launcher_find_tool(LAUNCHER_READELF readelf binutils)
launcher_find_tool(LAUNCHER_OBJDUMP objdump binutils)
launcher_find_tool(LAUNCHER_FILE file file)
launcher_find_tool(LAUNCHER_DPKG_DEB dpkg-deb dpkg)
launcher_find_tool(LAUNCHER_CLANG_TIDY clang-tidy clang-tidy)
launcher_find_tool(LAUNCHER_CPPCHECK cppcheck cppcheck)
launcher_find_tool(LAUNCHER_CLANG_FORMAT clang-format clang-format)

# Built for another machine: the cross binutils disassemble it, and the
# checks that run a program run it under the toolchain's emulator.
if(CMAKE_CROSSCOMPILING)
  set(LAUNCHER_OBJDUMP ${CMAKE_OBJDUMP})
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " launcher_emulator)

# lintian is Debian's own verdict on the package; without it that one test
# is skipped, saying so.
find_program(LAUNCHER_LINTIAN lintian)

set(launcher_tools ${PROJECT_SOURCE_DIR}/tools)
if(LAUNCHER_SANITIZE)
  set(launcher_linking sanitized)
elseif(LAUNCHER_STATIC)
  set(launcher_linking static)
else()
  set(launcher_linking dynamic)
endif()

# Calls the C library can check, compiled with the launcher's hardening
# flags: its imports show what this compiler fortifies.
add_library(fortify_witness OBJECT fixtures/fortify_witness.cc)
target_link_libraries(fortify_witness PRIVATE launcher_hardening)

add_test(NAME man.renders_without_warnings
  COMMAND sh ${launcher_tools}/check-man.sh ${LAUNCHER_GROFF}
          ${PROJECT_SOURCE_DIR}/launcher.1 ${PROJECT_VERSION})
add_test(NAME install.tree
  COMMAND sh ${launcher_tools}/check-install.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
          $<CONFIG> ${PROJECT_SOURCE_DIR}/launcher.1 ${launcher_linking}
          "${launcher_emulator}")
add_test(NAME install.debian_package
  COMMAND sh ${launcher_tools}/check-package.sh ${CMAKE_CPACK_COMMAND}
          ${LAUNCHER_DPKG_DEB} ${LAUNCHER_READELF} ${PROJECT_BINARY_DIR}
          $<CONFIG> ${PROJECT_VERSION} "${LAUNCHER_MAINTAINER}"
          ${launcher_linking} ${PROJECT_SOURCE_DIR})
add_test(NAME install.debian_package_lintian
  COMMAND sh ${launcher_tools}/check-lintian.sh ${CMAKE_CPACK_COMMAND}
          "${LAUNCHER_LINTIAN}" ${PROJECT_BINARY_DIR} $<CONFIG>)
set_tests_properties(install.debian_package_lintian PROPERTIES
  SKIP_RETURN_CODE 77)
add_test(NAME binary.lean_and_hardened
  COMMAND sh ${launcher_tools}/check-binary.sh ${LAUNCHER_READELF}
          ${LAUNCHER_OBJDUMP} ${LAUNCHER_FILE} $<TARGET_FILE:launcher>
          ${launcher_linking} ${LAUNCHER_FORTIFY}
          $<TARGET_OBJECTS:fortify_witness>)
# Linking on glibc 2.34 or later always asks for GLIBC_2.34
# (__libc_start_main); nothing of the launcher's own may ask for more.
add_test(NAME binary.glibc_2_34_is_enough
  COMMAND sh ${launcher_tools}/check-glibc.sh ${LAUNCHER_OBJDUMP}
          $<TARGET_FILE:launcher> ${launcher_linking} 2.34)
# The C library's pidfd header is young (glibc 2.36); the launcher must
# build where it is missing.
add_test(NAME build.without_sys_pidfd_h
  COMMAND sh ${launcher_tools}/check-old-headers.sh ${CMAKE_CXX_COMPILER}
          ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/fixtures/old-libc
          "${launcher_emulator}")
# What configuring decides from the environment and from what it finds.
add_test(NAME build.configure_choices
  COMMAND sh ${launcher_tools}/check-configure.sh ${CMAKE_COMMAND}
          ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER})

# Sources held to the checks: the product and the test harness. clang-tidy
# needs the harness's compile command, which exists only with GoogleTest.
file(GLOB lint_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cc)
set(tidy_sources ${lint_sources})
list(APPEND lint_sources ${PROJECT_SOURCE_DIR}/tests/harness.cc)
if(GTest_FOUND)
  list(APPEND tidy_sources ${PROJECT_SOURCE_DIR}/tests/harness.cc)
endif()
file(GLOB format_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cc ${PROJECT_SOURCE_DIR}/src/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.cc ${PROJECT_SOURCE_DIR}/tests/*.h
  ${PROJECT_SOURCE_DIR}/tests/fixtures/*.cc ${PROJECT_SOURCE_DIR}/bench/*.cc)

add_test(NAME static.clang_tidy
  COMMAND ${LAUNCHER_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet
          ${tidy_sources})
add_test(NAME static.cppcheck
  COMMAND ${LAUNCHER_CPPCHECK} --error-exitcode=1
          --enable=warning,style,performance,portability --inline-suppr
          --suppress=missingIncludeSystem --library=posix --std=c++20 --quiet
          -I ${PROJECT_SOURCE_DIR}/src ${lint_sources})
add_test(NAME static.clang_format
  COMMAND ${LAUNCHER_CLANG_FORMAT} --dry-run -Werror ${format_files})

set_tests_properties(man.renders_without_warnings install.tree
  install.debian_package install.debian_package_lintian
  binary.lean_and_hardened binary.glibc_2_34_is_enough
  build.without_sys_pidfd_h build.configure_choices PROPERTIES
  LABELS release TIMEOUT 120)
set_tests_properties(static.clang_tidy static.cppcheck static.clang_format
  PROPERTIES LABELS static TIMEOUT 300)
