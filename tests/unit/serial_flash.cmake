# The serial upgrade in the dialog, on a scripted line and the fake clock.
corvane_test(test_serial_flash SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_flash.cpp
    FAKES serialline clock pump messagebox sockets echo
    TIMEOUT 60)
