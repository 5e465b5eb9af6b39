# Run by CPack on the staged Debian package, before it is packed: what
# Debian's policy asks of a package beyond the installed files. A copyright
# file in the machine-readable format, made from LICENSE; the changelog and
# the manual page compressed (gzip -n: no time stamp, so rebuilds match);
# the binary without the compilers' .comment notes.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Every time stamp in the package is SOURCE_DATE_EPOCH, so that a rebuild of
# the same sources gives the same bytes: as the environment gives it, else
# the time of the last commit, else (sources without their history) the
# date of the changelog's latest entry. CPack and deb-repack.cmake read it
# from the environment.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  execute_process(
    COMMAND git -C "${CPACK_LAUNCHER_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_LAUNCHER_CHANGELOG}" signed REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*  " "" date "${signed}")
    execute_process(COMMAND date -u -d "${date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no SOURCE_DATE_EPOCH: no commit, and no date in "
                          "${CPACK_LAUNCHER_CHANGELOG} (${date})")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")

file(READ "${CPACK_RESOURCE_FILE_LICENSE}" license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "${CPACK_RESOURCE_FILE_LICENSE}: no copyright notice")
endif()
set(holders "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" terms)
# A license text in a field: each line indented, an empty line as " .".
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holders}\n"
  "License: Expat\n"
  "\n"
  "License: Expat\n"
  " ${terms}\n")

file(READ "${CPACK_LAUNCHER_CHANGELOG}" changelog)
string(REPLACE "@MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" changelog
       "${changelog}")
file(WRITE "${doc}/changelog" "${changelog}")

foreach(file "${doc}/changelog" "${root}/share/man/man1/launcher.1")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file}: ${failed}")
  endif()
endforeach()

execute_process(
  COMMAND "${CPACK_LAUNCHER_OBJCOPY}" --remove-section=.comment
          "${root}/bin/launcher"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objcopy on ${root}/bin/launcher: ${failed}")
endif()

# To lintian a static PIE looks like a shared library that lacks the
# libraries it needs; it needs none, by design.
if(CPACK_LAUNCHER_STATIC)
  file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
    "${CPACK_PACKAGE_NAME}: shared-library-lacks-prerequisites [usr/bin/launcher]\n")
endif()
