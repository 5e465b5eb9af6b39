# Run by CPack on each package it made, before copying it out: packs it
# again with dpkg-deb, Debian's own tool, so that the same files give the
# same bytes on any file system. CPack counts a directory by the size the
# file system gives it (4 kB on ext4, less on tmpfs) in Installed-Size;
# dpkg-gencontrol's count stands in its place: each file in KiB, rounded
# up, and 1 for each directory. dpkg-deb stamps the archive with
# SOURCE_DATE_EPOCH, which deb-finish.cmake set, and the files belong to
# root.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb}: ${failed}")
  endif()

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  set(kib 1)  # the root directory
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    elseif(IS_DIRECTORY "${tree}/${entry}" AND NOT IS_SYMLINK "${tree}/${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${tree}/${entry}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n"
         control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  # Modes as Debian's policy wants them, 0755 for directories and programs
  # and 0644 for the rest, whatever the umask of the build: CPack's staging
  # and deb-finish.cmake's files take it, and Debian 13 gives its users 0002.
  execute_process(COMMAND chmod -R u=rwX,go=rX "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "chmod in ${tree}: ${failed}")
  endif()

  file(REMOVE "${deb}")
  execute_process(
    COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb --build ${tree}: ${failed}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
