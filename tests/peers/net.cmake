# The network layer against real peers on loopback: UDP sockets of our own,
# tftpd-hpa, and the kernel's ICMP echo inside network namespaces of the test.
corvane_test(test_tftpclient_udp
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftpclient_udp.cpp ${CMAKE_CURRENT_LIST_DIR}/tftpd.cpp
    LINK platform_sockets platform_clock fake_pump fake_messagebox
    TIMEOUT 60 LABELS peers)
corvane_test(test_echo SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_echo.cpp
    LINK platform_echo
    TIMEOUT 60 LABELS peers)
