# A serial upgrade through the real window against the simulated card on a pseudo-terminal.
corvane_test(test_serial_upgrade SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_upgrade.cpp
    FAKES messagebox
    DEPENDS simcard
    TIMEOUT 60)
