# Run at install time, for every component: writes into GENERATED_DIR the
# files that name the installed program, with the prefix of this very install
# (cmake --install --prefix, a DESTDIR staging, or the Debian package's), and
# compresses the manual page as Debian installs it.
# Expects SOURCE_DIR, GENERATED_DIR, BINDIR and PROJECT_VERSION.
cmake_path(ABSOLUTE_PATH BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE bindir)
set(PRUNETAIL_PROGRAM "${bindir}/prunetail")
configure_file("${SOURCE_DIR}/packaging/prunetail.service.in" "${GENERATED_DIR}/prunetail.service" @ONLY)
configure_file("${SOURCE_DIR}/packaging/prunetail-watch.service.in"
               "${GENERATED_DIR}/prunetail-watch.service" @ONLY)
configure_file("${SOURCE_DIR}/packaging/prunetail.cron.in" "${GENERATED_DIR}/prunetail.cron" @ONLY)
configure_file("${SOURCE_DIR}/docs/prunetail.8.in" "${GENERATED_DIR}/prunetail.8" @ONLY)
# -n: no name or time stamp in the header, so the same input gives the same bytes.
execute_process(COMMAND gzip -9nf prunetail.8 WORKING_DIRECTORY "${GENERATED_DIR}"
                COMMAND_ERROR_IS_FATAL ANY)
