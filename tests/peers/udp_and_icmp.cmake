# The network layer against real peers on loopback: UDP sockets of our own,
# tftpd-hpa, and the kernel's ICMP echo inside network namespaces of the test.
corvane_test(test_tftpclient_udp SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftpclient_udp.cpp
    FAKES pump messagebox
    TIMEOUT 60 LABELS peers)
corvane_test(test_echo SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_echo.cpp
    TIMEOUT 60 LABELS peers)
