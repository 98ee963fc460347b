# Makes the demo's logs in WORKDIR and runs PROGRAM there once.
set(line "2026-12-22 12:00:00 demo[4242]: request handled, status 200, 3 ms, path /index.html\r\n")
string(REPEAT "${line}" 3500 lines)
file(WRITE "${WORKDIR}/app.log" "${lines}")
string(REPEAT "${line}" 200 lines)
file(WRITE "${WORKDIR}/small.log" "${lines}")
# The program takes its orders only from a configuration that nobody else may
# write, in a directory nobody else may write; a checkout made under umask
# 002, or unpacked from an archive, lets the group write both.
file(CHMOD "${WORKDIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(CHMOD "${WORKDIR}/Prunetal.CFG" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}" INPUT_FILE /dev/null
                RESULT_VARIABLE status)
file(SIZE "${WORKDIR}/app.log" size)
message("\nprunetail exited with ${status}; ${WORKDIR}/app.log is now ${size} bytes.")
