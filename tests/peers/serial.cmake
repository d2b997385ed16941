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

# The stand-ins store what they receive without following links.
corvane_test(test_tool_files
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tool_files.cpp
    LINK platform_clock
    TIMEOUT 60)
add_dependencies(test_tool_files simcard tftp-agent)
