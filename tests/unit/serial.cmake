# The serial upgrade in the dialog, on a scripted line and the fake clock.
corvane_test(test_serial_flash
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_flash.cpp
    LINK fake_serialline fake_clock fake_pump fake_messagebox platform_profile fake_sockets fake_echo
    TIMEOUT 60)
