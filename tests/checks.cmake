# What the launcher ships with, checked as a user or a packager meets it:
# the manual page, the install tree, the Debian package and the hardened
# binary; and the static checks of the sources. A check whose tool is not
# installed is skipped, saying so, and fails where CI is true
# (tools/missing.sh): CI installs every tool.

set(launcher_tools ${PROJECT_SOURCE_DIR}/tools)
# launcher_ci is CI as the top level read it.
if(launcher_ci MATCHES "^(1|true|yes|on)$")
  set(launcher_missing "fail, since CI is true")
else()
  set(launcher_missing "are skipped")
endif()

# Finds a check's tool into var, and keeps its name and Debian package for
# the check that stands in for one that needs it.
function(launcher_find_tool var name package)
  find_program(${var} ${name})
  set(${var}_NAME ${name} PARENT_SCOPE)
  set(${var}_PACKAGE ${package} PARENT_SCOPE)
  if(NOT ${var})
    message(WARNING "${name} not found (Debian package ${package}): "
                    "the checks that need it ${launcher_missing}")
  endif()
endfunction()

# launcher_add_check(NAME TOOLS var... COMMAND arg...): the test NAME runs
# COMMAND when every tool was found; else tools/missing.sh stands in for it.
function(launcher_add_check name)
  cmake_parse_arguments(PARSE_ARGV 1 check "" "" "TOOLS;COMMAND")
  set(missing)
  foreach(var IN LISTS check_TOOLS)
    if(NOT ${var})
      list(APPEND missing ${${var}_NAME} ${${var}_PACKAGE})
    endif()
  endforeach()
  if(missing)
    add_test(NAME ${name}
      COMMAND sh ${launcher_tools}/missing.sh ${name} ${missing})
  else()
    add_test(NAME ${name} COMMAND ${check_COMMAND} COMMAND_EXPAND_LISTS)
  endif()
  # The scripts say 77 themselves for a tool gone since configuring.
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

launcher_find_tool(LAUNCHER_GROFF groff groff-base)
launcher_find_tool(LAUNCHER_READELF readelf binutils)
launcher_find_tool(LAUNCHER_OBJDUMP objdump binutils)
launcher_find_tool(LAUNCHER_FILE file file)
launcher_find_tool(LAUNCHER_DPKG_DEB dpkg-deb dpkg)
launcher_find_tool(LAUNCHER_DPKG_SHLIBDEPS dpkg-shlibdeps dpkg-dev)
launcher_find_tool(LAUNCHER_LINTIAN lintian lintian)
if(LAUNCHER_LINT)
  launcher_find_tool(LAUNCHER_CLANG_TIDY clang-tidy clang-tidy)
  launcher_find_tool(LAUNCHER_CPPCHECK cppcheck cppcheck)
  launcher_find_tool(LAUNCHER_CLANG_FORMAT clang-format clang-format)
endif()

# Built for another machine: the cross binutils disassemble it, and the
# checks that run a program run it under the toolchain's emulator.
if(CMAKE_CROSSCOMPILING)
  set(LAUNCHER_OBJDUMP ${CMAKE_OBJDUMP})
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " launcher_emulator)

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

launcher_add_check(man.renders_without_warnings TOOLS LAUNCHER_GROFF
  COMMAND sh ${launcher_tools}/check-man.sh ${LAUNCHER_GROFF}
          ${PROJECT_SOURCE_DIR}/launcher.1 ${PROJECT_VERSION})
add_test(NAME install.tree
  COMMAND sh ${launcher_tools}/check-install.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
          $<CONFIG> ${PROJECT_SOURCE_DIR}/launcher.1 ${launcher_linking}
          "${launcher_emulator}")
launcher_add_check(install.debian_package
  TOOLS LAUNCHER_DPKG_DEB LAUNCHER_DPKG_SHLIBDEPS LAUNCHER_READELF
  COMMAND sh ${launcher_tools}/check-package.sh ${CMAKE_CPACK_COMMAND}
          ${LAUNCHER_DPKG_DEB} ${LAUNCHER_READELF} ${PROJECT_BINARY_DIR}
          $<CONFIG> ${PROJECT_VERSION} "${LAUNCHER_MAINTAINER}"
          ${launcher_linking} ${PROJECT_SOURCE_DIR})
launcher_add_check(install.debian_package_lintian
  TOOLS LAUNCHER_LINTIAN LAUNCHER_DPKG_DEB LAUNCHER_DPKG_SHLIBDEPS
  COMMAND sh ${launcher_tools}/check-lintian.sh ${CMAKE_CPACK_COMMAND}
          ${LAUNCHER_LINTIAN} ${PROJECT_BINARY_DIR} $<CONFIG>)
# The launcher's own objects name its functions in the binary.
launcher_add_check(binary.lean_and_hardened
  TOOLS LAUNCHER_READELF LAUNCHER_OBJDUMP LAUNCHER_FILE
  COMMAND sh ${launcher_tools}/check-binary.sh ${LAUNCHER_READELF}
          ${LAUNCHER_OBJDUMP} ${LAUNCHER_FILE} $<TARGET_FILE:launcher>
          ${launcher_linking} ${LAUNCHER_FORTIFY}
          $<TARGET_OBJECTS:fortify_witness> $<TARGET_OBJECTS:launcher>)
# Linking on glibc 2.34 or later always asks for GLIBC_2.34
# (__libc_start_main); nothing of the launcher's own may ask for more.
launcher_add_check(binary.glibc_2_34_is_enough TOOLS LAUNCHER_OBJDUMP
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

# Two builds of the same sources, in other folders and at other times, give
# the same binary and the same package, for each way of linking. Each
# check builds its own kind whatever this build links, so the static and
# musl folders would repeat the dynamic one's with the same compiler; a
# sanitized build is no release.
if(NOT LAUNCHER_SANITIZE AND NOT LAUNCHER_STATIC)
  # Debian's musl-dev is for the machine's own processor only.
  set(reproducible_kinds dynamic static)
  if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND reproducible_kinds musl)
  endif()
  foreach(kind ${reproducible_kinds})
    add_test(NAME release.reproducible_${kind}
      COMMAND sh ${launcher_tools}/check-reproducible.sh ${CMAKE_COMMAND}
              ${CMAKE_CPACK_COMMAND} ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER}
              ${kind})
    # Its builds run two compilers at once.
    set_tests_properties(release.reproducible_${kind} PROPERTIES
      LABELS release TIMEOUT 300 SKIP_RETURN_CODE 77 PROCESSORS 2)
  endforeach()
endif()

# The static checks, declared only where asked (-DLAUNCHER_LINT=ON): a
# linter's verdict changes with its version, and it costs most of the
# suite's processor time.
if(LAUNCHER_LINT)
# Every C++ file of the repository is held to the checks: the product, the
# tests with their harness and fixtures, and the benchmark. clang-tidy needs
# each file's compile command, so it takes those this configuration builds
# (the tests only with GoogleTest, the clock shim only where it preloads),
# one check per group so that CTest runs them side by side.
file(GLOB product_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cc)
file(GLOB bench_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cc)
file(GLOB test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cc
  ${PROJECT_SOURCE_DIR}/tests/harness/*.cc ${PROJECT_SOURCE_DIR}/tests/stress/*.cc)
set(fixture_sources ${PROJECT_SOURCE_DIR}/tests/fixtures/fortify_witness.cc)
if(GTest_FOUND)
  list(APPEND fixture_sources ${PROJECT_SOURCE_DIR}/tests/fixtures/probe.cc
    ${PROJECT_SOURCE_DIR}/tests/fixtures/libc_facts.cc)
  if(NOT LAUNCHER_STATIC)
    list(APPEND fixture_sources
      ${PROJECT_SOURCE_DIR}/tests/fixtures/clock_step.cc)
  endif()
endif()
set(lint_sources ${product_sources} ${bench_sources} ${fixture_sources}
  ${test_sources})
file(GLOB format_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cc ${PROJECT_SOURCE_DIR}/src/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.cc ${PROJECT_SOURCE_DIR}/tests/*.h
  ${PROJECT_SOURCE_DIR}/tests/harness/*.cc ${PROJECT_SOURCE_DIR}/tests/harness/*.h
  ${PROJECT_SOURCE_DIR}/tests/stress/*.cc ${PROJECT_SOURCE_DIR}/tests/stress/*.h
  ${PROJECT_SOURCE_DIR}/tests/fixtures/*.cc ${PROJECT_SOURCE_DIR}/bench/*.cc
  ${PROJECT_SOURCE_DIR}/bench/*.h)

launcher_add_check(static.clang_tidy TOOLS LAUNCHER_CLANG_TIDY
  COMMAND ${LAUNCHER_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet
          ${product_sources})
set(static_checks static.clang_tidy static.clang_tidy.bench_and_fixtures
  static.cppcheck static.clang_format)
launcher_add_check(static.clang_tidy.bench_and_fixtures
  TOOLS LAUNCHER_CLANG_TIDY
  COMMAND ${LAUNCHER_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet
          ${bench_sources} ${fixture_sources})
# The tests' files check the same whatever the build, so once is enough,
# as for the model; clang's analyzer is left to the product, the harness and
# the fixtures: in GoogleTest's macros it costs two thirds of the time and
# found nothing.
if(GTest_FOUND AND NOT LAUNCHER_SANITIZE AND NOT LAUNCHER_STATIC)
  foreach(source ${test_sources})
    get_filename_component(stem ${source} NAME_WE)
    get_filename_component(folder ${source} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    if(NOT folder STREQUAL "tests")
      set(stem ${folder}_${stem})
    endif()
    set(analyzer)
    if(stem MATCHES "_test$")
      set(analyzer --checks=-clang-analyzer-*)
    endif()
    launcher_add_check(static.clang_tidy.${stem} TOOLS LAUNCHER_CLANG_TIDY
      COMMAND ${LAUNCHER_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet
              ${analyzer} ${source})
    list(APPEND static_checks static.clang_tidy.${stem})
  endforeach()
endif()
# From 2.11 on cppcheck stops following branches past a limit unless told
# to follow all, and says so in a message that fails the check.
set(cppcheck_depth)
if(LAUNCHER_CPPCHECK)
  execute_process(COMMAND ${LAUNCHER_CPPCHECK} --version
    OUTPUT_VARIABLE cppcheck_version ERROR_QUIET)
  if(cppcheck_version MATCHES "Cppcheck ([0-9.]+)"
     AND CMAKE_MATCH_1 VERSION_GREATER_EQUAL 2.11)
    set(cppcheck_depth --check-level=exhaustive)
  endif()
endif()
# Outside the product a short loop that collects reads plainer than an
# algorithm with a lambda, so cppcheck's advice to use one holds for src/
# alone.
launcher_add_check(static.cppcheck TOOLS LAUNCHER_CPPCHECK
  COMMAND ${LAUNCHER_CPPCHECK} --error-exitcode=1 ${cppcheck_depth}
          --enable=warning,style,performance,portability --inline-suppr
          --suppress=missingIncludeSystem
          --suppress=useStlAlgorithm:${PROJECT_SOURCE_DIR}/tests/*
          --suppress=useStlAlgorithm:${PROJECT_SOURCE_DIR}/bench/*
          --library=posix --library=googletest --std=c++20 --quiet
          -I ${PROJECT_SOURCE_DIR}/src -I ${PROJECT_SOURCE_DIR}/tests
          ${lint_sources})
launcher_add_check(static.clang_format TOOLS LAUNCHER_CLANG_FORMAT
  COMMAND sh ${launcher_tools}/check-format.sh ${LAUNCHER_CLANG_FORMAT}
          ${format_files})
# Configured without GoogleTest, the product is still linted.
launcher_add_check(static.clang_tidy_without_googletest
  TOOLS LAUNCHER_CLANG_TIDY
  COMMAND sh ${launcher_tools}/check-configure.sh ${CMAKE_COMMAND}
          ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER} lint)
list(APPEND static_checks static.clang_tidy_without_googletest)
# The time-out only catches a hang.
set_tests_properties(${static_checks} PROPERTIES LABELS static TIMEOUT 900)
endif()

# The time-outs only catch a hang: a check that computes (lintian,
# configuring afresh, the model) took 300 s on two cores shared with the
# busy children of sixteen handshakes, where it takes 40 s alone.
set(launcher_check_timeout 900)
set_tests_properties(man.renders_without_warnings install.tree
  install.debian_package install.debian_package_lintian
  binary.lean_and_hardened binary.glibc_2_34_is_enough
  build.without_sys_pidfd_h build.configure_choices PROPERTIES
  LABELS release TIMEOUT ${launcher_check_timeout})
