# Makes the demo's logs in WORKDIR and runs PROGRAM there once.
set(line "2026-12-22 12:00:00 demo[4242]: request handled, status 200, 3 ms, path /index.html\r\n")
string(REPEAT "${line}" 3500 lines)
file(WRITE "${WORKDIR}/app.log" "${lines}")
string(REPEAT "${line}" 200 lines)
file(WRITE "${WORKDIR}/small.log" "${lines}")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}" INPUT_FILE /dev/null
                RESULT_VARIABLE status)
file(SIZE "${WORKDIR}/app.log" size)
message("\nprunetail exited with ${status}; ${WORKDIR}/app.log is now ${size} bytes.")
