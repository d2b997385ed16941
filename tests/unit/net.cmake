# The TFTP client and the ping on the fake socket and ICMP layers.
corvane_test(test_tftpclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftpclient.cpp
    LINK fake_sockets fake_clock fake_pump fake_messagebox)
corvane_test(test_ping SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ping.cpp
    LINK fake_echo fake_sockets fake_clock fake_pump fake_messagebox)
