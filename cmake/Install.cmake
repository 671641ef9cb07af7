# `make install` (cmake --install): both programs, their manual pages, the
# demo session and the service manager's files, under the usual places of a
# prefix (/usr/local unless told otherwise).
include(GNUInstallDirs)

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kivtool)
  install(TARGETS kivtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES "${PROJECT_SOURCE_DIR}/man/kiv.1" "${PROJECT_SOURCE_DIR}/man/kivtool.1"
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The demo session and its recordings, as the build writes them.
install(FILES
  "${CMAKE_BINARY_DIR}/examples/demo.kiv"
  "${CMAKE_BINARY_DIR}/examples/demo_rtp_1.rec" "${CMAKE_BINARY_DIR}/examples/demo_rtp_1.idx"
  "${CMAKE_BINARY_DIR}/examples/demo_rtp_2.rec" "${CMAKE_BINARY_DIR}/examples/demo_rtp_2.idx"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/demo)

# The recorder's template unit names the installed tool by its full path,
# which is known only when installing (cmake --install --prefix may change
# the prefix), so the unit is written then. systemd reads units under
# <prefix>/lib/systemd/system for /usr and /usr/local.
set(kiv_unit_in "${PROJECT_SOURCE_DIR}/examples/systemd/kivtool-record@.service.in")
set(kiv_unit_out "${CMAKE_BINARY_DIR}/systemd/kivtool-record@.service")
install(CODE "
  set(KIVTOOL \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivtool\")
  configure_file(\"${kiv_unit_in}\" \"${kiv_unit_out}\" @ONLY)
")
install(FILES "${kiv_unit_out}" "${PROJECT_SOURCE_DIR}/examples/systemd/kivtool-record@.timer"
  DESTINATION lib/systemd/system)
install(FILES "${PROJECT_SOURCE_DIR}/examples/systemd/lecture.conf"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/examples)
