# The serial port on a pseudo-terminal, and the serial upgrade against the simulated card.
corvane_test(test_serial_line
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_line.cpp
    LINK platform_serialline platform_profile platform_clock fake_pump fake_messagebox fake_sockets fake_echo
    TIMEOUT 60)
corvane_test(test_serial_card
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_card.cpp
    LINK platform_serialline platform_profile fake_clock fake_pump fake_messagebox fake_sockets fake_echo
    TIMEOUT 60)
add_dependencies(test_serial_card simcard)
