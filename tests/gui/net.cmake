# The window's network set-up and PING: on the fake socket and ICMP layers with
# the fake clock, and on the real ones against this host's loopback.
corvane_test(test_window_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_net.cpp
    LINK fake_sockets fake_echo fake_clock fake_pump fake_messagebox fake_serialline platform_profile)
corvane_test(test_window_ping SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_ping.cpp
    LINK platform_sockets platform_echo platform_clock platform_pump fake_messagebox platform_serialline platform_profile
    TIMEOUT 60)
# CLOSE during a fast upload on the real event loop, against the scripted agent behind the fake sockets.
corvane_test(test_window_tftp_close SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_tftp_close.cpp
    LINK fake_sockets fake_echo fake_clock platform_pump fake_messagebox fake_serialline platform_profile)
