corvane_test(test_cli
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
    LINK platform_clock
    TIMEOUT 300)
add_dependencies(test_cli avrellash)

# Against real peers on port 69: skipped without root.
corvane_test(test_cli_tftp
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_tftp.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
            ${CMAKE_SOURCE_DIR}/tests/peers/tftpd.cpp
    LINK platform_clock
    TIMEOUT 300 LABELS peers)
add_dependencies(test_cli_tftp avrellash tftp-agent)

# Signals to end a run; the rows mid-transfer need the scripted agent on port 69 (root).
corvane_test(test_cli_signals
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_signals.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
            ${CMAKE_SOURCE_DIR}/tests/peers/tftpd.cpp
    LINK platform_clock
    TIMEOUT 300 LABELS peers)
add_dependencies(test_cli_signals avrellash tftp-agent)

# Standard error and output as a script sees them; the rows that reach the
# file checks need a ping (root or the ping group), the pipe row port 69.
corvane_test(test_cli_output
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_output.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
            ${CMAKE_SOURCE_DIR}/tests/peers/tftpd.cpp
    LINK platform_clock
    TIMEOUT 300 LABELS peers)
add_dependencies(test_cli_output avrellash tftp-agent)

# The files an unattended run touches: the named file's bytes (against
# tftpd-hpa, skipped without root), names it cannot keep, an unusable profile.
corvane_test(test_cli_files
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_files.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
            ${CMAKE_SOURCE_DIR}/tests/peers/tftpd.cpp
    LINK platform_clock
    TIMEOUT 120 LABELS peers)
add_dependencies(test_cli_files avrellash)
