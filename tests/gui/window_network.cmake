# The window's network set-up and PING: on the fake socket and ICMP layers with
# the fake clock, and on the real ones against this host's loopback.
corvane_test(test_window_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_net.cpp
    FAKES sockets echo clock pump messagebox serialline)
corvane_test(test_window_ping SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_ping.cpp
    FAKES messagebox
    TIMEOUT 60)
# CLOSE during a fast upload on the real event loop, against the scripted agent behind the fake sockets.
corvane_test(test_window_tftp_close SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_tftp_close.cpp
    FAKES sockets echo clock messagebox serialline)
