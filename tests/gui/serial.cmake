# A serial upgrade through the real window against the simulated card on a pseudo-terminal.
corvane_test(test_serial_upgrade
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_serial_upgrade.cpp
    LINK fake_messagebox platform_pump platform_clock platform_profile platform_serialline platform_sockets platform_echo
    TIMEOUT 60)
add_dependencies(test_serial_upgrade simcard)
