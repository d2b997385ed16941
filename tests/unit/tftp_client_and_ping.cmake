# The TFTP client and the ping on the fake socket and ICMP layers.
corvane_test(test_tftpclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftpclient.cpp
    FAKES sockets clock pump messagebox)
corvane_test(test_ping SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ping.cpp
    FAKES echo sockets clock pump messagebox)
