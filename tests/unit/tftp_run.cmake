# The TFTP upgrade through the window on the fake socket, echo and clock
# layers, against a scripted agent behind the fake socket: runs without root.
corvane_test(test_tftp_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tftp_run.cpp
    FAKES sockets echo clock pump messagebox serialline)
