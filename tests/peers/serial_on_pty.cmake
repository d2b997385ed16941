# The serial port on a pseudo-terminal, and the serial upgrade against the simulated card.
corvane_test(test_serial_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_line.cpp
    FAKES pump messagebox
    TIMEOUT 60)
corvane_test(test_serial_card SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_card.cpp
    FAKES clock pump messagebox sockets echo
    DEPENDS simcard
    TIMEOUT 60)
