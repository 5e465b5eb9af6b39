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
launcher_find_tool(LAUNCHER_DPKG_DEB dpkg-deb dpkg)
launcher_find_tool(LAUNCHER_CLANG_TIDY clang-tidy clang-tidy)
launcher_find_tool(LAUNCHER_CPPCHECK cppcheck cppcheck)
launcher_find_tool(LAUNCHER_CLANG_FORMAT clang-format clang-format)

set(launcher_tools ${PROJECT_SOURCE_DIR}/tools)
if(LAUNCHER_SANITIZE)
  set(launcher_lean 0)
else()
  set(launcher_lean 1)
endif()

add_test(NAME man.renders_without_warnings
  COMMAND sh ${launcher_tools}/check-man.sh ${LAUNCHER_GROFF}
          ${PROJECT_SOURCE_DIR}/launcher.1 ${PROJECT_VERSION})
add_test(NAME install.tree
  COMMAND sh ${launcher_tools}/check-install.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
          $<CONFIG> ${PROJECT_SOURCE_DIR}/launcher.1 ${launcher_lean})
add_test(NAME install.debian_package
  COMMAND sh ${launcher_tools}/check-package.sh ${CMAKE_CPACK_COMMAND}
          ${LAUNCHER_DPKG_DEB} ${PROJECT_BINARY_DIR} $<CONFIG> ${PROJECT_VERSION})
add_test(NAME binary.lean_and_hardened
  COMMAND sh ${launcher_tools}/check-binary.sh ${LAUNCHER_READELF}
          $<TARGET_FILE:launcher> ${LAUNCHER_FORTIFY})

# Sources held to the checks: the product and the test harness.
file(GLOB lint_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cc)
list(APPEND lint_sources ${PROJECT_SOURCE_DIR}/tests/harness.cc)
file(GLOB format_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cc ${PROJECT_SOURCE_DIR}/src/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.cc ${PROJECT_SOURCE_DIR}/tests/*.h
  ${PROJECT_SOURCE_DIR}/tests/fixtures/*.cc ${PROJECT_SOURCE_DIR}/bench/*.cc)

add_test(NAME static.clang_tidy
  COMMAND ${LAUNCHER_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet
          ${lint_sources})
add_test(NAME static.cppcheck
  COMMAND ${LAUNCHER_CPPCHECK} --error-exitcode=1
          --enable=warning,style,performance,portability --inline-suppr
          --suppress=missingIncludeSystem --library=posix --std=c++20 --quiet
          -I ${PROJECT_SOURCE_DIR}/src ${lint_sources})
add_test(NAME static.clang_format
  COMMAND ${LAUNCHER_CLANG_FORMAT} --dry-run -Werror ${format_files})

set_tests_properties(man.renders_without_warnings install.tree
  install.debian_package binary.lean_and_hardened PROPERTIES
  LABELS release TIMEOUT 120)
set_tests_properties(static.clang_tidy static.cppcheck static.clang_format
  PROPERTIES LABELS static TIMEOUT 300)
