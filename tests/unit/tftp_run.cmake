# The TFTP upgrade through the window on the fake socket, echo and clock
# layers, against a scripted agent behind the fake socket: runs without root.
corvane_test(test_tftp_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_run.cpp
    LINK fake_sockets fake_echo fake_clock fake_pump fake_messagebox fake_serialline platform_profile)
