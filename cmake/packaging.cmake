# What an installation brings besides the three programs: man pages, shell
# completions, the systemd user unit for ledrix-headless, the package's
# documentation; and the Debian package built from all of it with CPack.
include(GNUInstallDirs)

set(LEDRIX_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Folder for the systemd user unit, relative to the install prefix (share/systemd/user for a prefix of ~/.local)")
set(generated ${CMAKE_BINARY_DIR}/packaging)

# Man pages: scdoc sources turned into roff, compressed as Debian ships them.
find_program(LEDRIX_SCDOC scdoc)
if(NOT LEDRIX_SCDOC)
  message(FATAL_ERROR "scdoc not found: it turns man/*.scd into the man pages (Debian package scdoc; scripts/setup installs it)")
endif()
find_program(LEDRIX_GZIP gzip REQUIRED)
set(man_pages)
foreach(page ledrix.1 ledrix-headless.1 ledrix-mcp.1)
  # The sources name the version and the application identifier of this build.
  configure_file(man/${page}.scd ${generated}/${page}.scd @ONLY)
  add_custom_command(
    OUTPUT ${generated}/${page} ${generated}/${page}.gz
    COMMAND ${LEDRIX_SCDOC} < ${generated}/${page}.scd > ${generated}/${page}
    COMMAND ${LEDRIX_GZIP} -9 -n -c ${generated}/${page} > ${generated}/${page}.gz
    DEPENDS ${generated}/${page}.scd
    COMMENT "Writing the man page ${page}"
    VERBATIM)
  list(APPEND man_pages ${generated}/${page}.gz)
endforeach()
add_custom_target(ledrix_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Shell completions, each with the JSON reader for live values built in
# (without its comment lines). fish takes \ in single quotes as an escape.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/completions/json_strings.awk)
file(READ ${CMAKE_SOURCE_DIR}/completions/json_strings.awk awk_program)
string(REGEX REPLACE "\n[ ]*#[^\n]*" "" awk_program "\n${awk_program}")
string(REGEX REPLACE "^\n+" "" awk_program "${awk_program}")
set(LEDRIX_JSON_STRINGS_AWK "${awk_program}")
configure_file(completions/ledrix.bash.in ${generated}/completions/ledrix @ONLY)
configure_file(completions/_ledrix.in ${generated}/completions/_ledrix @ONLY)
string(REPLACE "\\" "\\\\" LEDRIX_JSON_STRINGS_AWK "${awk_program}")
configure_file(completions/ledrix.fish.in ${generated}/completions/ledrix.fish @ONLY)
install(FILES ${generated}/completions/ledrix DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${generated}/completions/ledrix DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ledrix-headless)
install(FILES ${generated}/completions/_ledrix DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${generated}/completions/ledrix.fish completions/ledrix-headless.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The user unit names the program by its installed path, which is known only
# when installing (cmake --install --prefix may choose another prefix).
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/ledrix-headless.service.in\" unit)
  string(REPLACE \"@LEDRIX_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  string(REPLACE \"@LEDRIX_APP_IDENTIFIER@\" \"${LEDRIX_APP_IDENTIFIER}\" unit \"\${unit}\")
  file(WRITE \"${generated}/ledrix-headless.service\" \"\${unit}\")
")
install(FILES ${generated}/ledrix-headless.service DESTINATION ${LEDRIX_SYSTEMD_USER_UNIT_DIR})

# The package's documentation. The changelog's latest entry must be this
# version, so the package never ships a changelog that does not describe it.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^ledrix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${changelog_head}\"; its latest entry must be for version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
add_custom_command(
  OUTPUT ${generated}/changelog.gz
  COMMAND ${LEDRIX_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${generated}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(ledrix_changelog ALL DEPENDS ${generated}/changelog.gz)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/ledrix)
install(FILES packaging/copyright ${generated}/changelog.gz DESTINATION ${docdir})
install(FILES packaging/headless.conf DESTINATION ${docdir}/examples)
# ledrix is static on purpose: a run costs little more than its page faults.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ledrix)

# The Debian package: ledrix_<version>_<arch>.deb from the files installed
# above under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ledrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ledrix developers <ledrix@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line companion of the Ledrix Markdown notes app")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ledrix lets terminal users and AI coding agents work with the notes of the
running Ledrix desktop app: it lists vaults and notes, reads, outlines and
searches notes, shows the open tabs, the selection and the recent notes, and
creates, overwrites or appends to notes, over the app's loopback HTTP API. It
also prints or installs an agent skill that teaches an agent to use it.
.
ledrix-headless serves folders of Markdown notes over the same API, so the
command works where no desktop app runs; a systemd user unit starts it from a
small configuration file.
.
ledrix-mcp gives clients of the Model Context Protocol the same access.")
include(CPack)
