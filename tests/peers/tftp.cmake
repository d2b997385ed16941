# The TFTP upgrade against real peers on loopback addresses: Debian's tftpd-hpa
# and the scripted agent (tools/tftp-agent). Both listen at port 69, so these
# tests skip without root.
set(tftp_peer_services platform_clock platform_pump fake_messagebox platform_sockets platform_echo
    platform_profile platform_serialline)

corvane_test(tftp_peer_fixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_peers.cpp ${CMAKE_CURRENT_LIST_DIR}/tftpd.cpp
    LINK ${tftp_peer_services}
    TIMEOUT 60 LABELS peers)
add_dependencies(tftp_peer_fixture tftp-agent)

corvane_test(tftp_upload_tftpd
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_upload.cpp ${CMAKE_CURRENT_LIST_DIR}/tftpd.cpp
    LINK ${tftp_peer_services}
    TIMEOUT 240 LABELS peers)

# The window against the scripted agent's faults on a real network, real
# clock and real ICMP echo; the full fault table runs on fakes (test_tftp_run).
corvane_test(test_tftp_agent
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_agent.cpp ${CMAKE_CURRENT_LIST_DIR}/tftpd.cpp
    LINK platform_clock fake_pump fake_messagebox platform_sockets platform_echo platform_profile platform_serialline
    TIMEOUT 120 LABELS peers)
add_dependencies(test_tftp_agent tftp-agent)

# FLASH sends the file its name's bytes name, against the scripted agent.
corvane_test(test_file_names
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_file_names.cpp ${CMAKE_CURRENT_LIST_DIR}/tftpd.cpp
    LINK fake_clock fake_pump fake_messagebox fake_echo platform_sockets platform_profile platform_serialline
    TIMEOUT 60 LABELS peers)
add_dependencies(test_file_names tftp-agent)
