# The remembered settings through the real window, the profile in a temporary folder.
corvane_test(test_settings
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings.cpp
    LINK fake_messagebox platform_pump platform_clock platform_profile platform_serialline platform_sockets platform_echo)
