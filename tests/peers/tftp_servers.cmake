# The TFTP upgrade against real peers on loopback addresses: Debian's tftpd-hpa
# and the scripted agent (tools/tftp-agent). Both listen at port 69, so these
# tests skip without root.
corvane_test(test_tftp_peers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_peers.cpp
    FAKES messagebox
    DEPENDS tftp-agent
    TIMEOUT 60 LABELS peers)
corvane_test(test_tftp_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_upload.cpp
    FAKES messagebox
    TIMEOUT 240 LABELS peers)

# The window against the scripted agent's faults on a real network, real
# clock and real ICMP echo; the full fault table runs on fakes (test_tftp_run).
corvane_test(test_tftp_agent SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_agent.cpp
    FAKES pump messagebox
    DEPENDS tftp-agent
    TIMEOUT 120 LABELS peers)

# FLASH sends the file its name's bytes name, against the scripted agent.
corvane_test(test_file_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_file_names.cpp
    FAKES pump messagebox
    DEPENDS tftp-agent
    TIMEOUT 60 LABELS peers)
