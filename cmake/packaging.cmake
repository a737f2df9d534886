# The Debian package: `cpack -G DEB` in a build folder makes
# bootline_<version>_<arch>.deb with the program, its manual page and the
# copyright and changelog that Debian keeps in /usr/share/doc/bootline.

find_program(GZIP gzip REQUIRED)
set(debian_dir ${CMAKE_SOURCE_DIR}/packaging/debian)

# The changelog's newest entry must be this version.
file(STRINGS ${debian_dir}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^bootline \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}")
endif()

# Compressed as Debian keeps them: gzip -9, no name or time stamp inside.
function(bootline_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${GZIP} -9n -c ${source} > ${output}
                     DEPENDS ${source}
                     VERBATIM)
endfunction()
set(man_page_gz ${CMAKE_BINARY_DIR}/bootline.1.gz)
set(changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
bootline_gzip(${CMAKE_SOURCE_DIR}/doc/bootline.1 ${man_page_gz})
bootline_gzip(${debian_dir}/changelog ${changelog_gz})
add_custom_target(bootline_compressed_docs ALL DEPENDS ${man_page_gz} ${changelog_gz})

install(TARGETS bootline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${debian_dir}/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME bootline)
set(CPACK_PACKAGE_VENDOR "The bootline developers")
set(CPACK_PACKAGE_CONTACT "bootline maintainers <bootline@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "insert a program into a DOS drive's AUTOEXEC.BAT")
# Lines of at most 80 characters, as Debian's control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "bootline edits the start-up file of a DOS drive C: that a host folder holds,"
       "as emulators and file servers mount it. Given a word, normally a program"
       "name, it inserts it, upper-cased, as a new line just before the last line of"
       "the drive's AUTOEXEC.BAT, after saving the file's lines in AUTOEXEC.ZOR."
       "Given no word, it shows a usage screen and changes nothing. It keeps to"
       "DOS's ways: the blue text screen, CR LF text files, DOS attributes as Samba"
       "and emulators store them, numbered error reports and exit statuses.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded or started only for disks of virtual machines' formats and NBD
# disks: libnbd, and qemu-nbd to serve the formats.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnbd0, qemu-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/bootline")
include(CPack)
