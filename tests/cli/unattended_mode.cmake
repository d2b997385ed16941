# The unattended mode: the real program started as a script would start it.
corvane_test(test_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli.cpp
    DEPENDS avrellash
    TIMEOUT 300)

# Against real peers on port 69: skipped without root.
corvane_test(test_cli_tftp SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_tftp.cpp
    DEPENDS avrellash tftp-agent
    TIMEOUT 300 LABELS peers)

# Signals to end a run; the rows mid-transfer need the scripted agent on port 69 (root).
corvane_test(test_cli_signals SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_signals.cpp
    DEPENDS avrellash tftp-agent
    TIMEOUT 300 LABELS peers)

# Standard error and output as a script sees them; the rows that reach the
# file checks need a ping (root or the ping group), the pipe row port 69.
corvane_test(test_cli_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_output.cpp
    DEPENDS avrellash tftp-agent
    TIMEOUT 300 LABELS peers)

# The files an unattended run touches: the named file's bytes (against
# tftpd-hpa, skipped without root), names it cannot keep, an unusable profile.
corvane_test(test_cli_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_files.cpp
    DEPENDS avrellash
    TIMEOUT 120 LABELS peers)
