# Image files and the remembered settings.
corvane_test(test_filehandler SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_filehandler.cpp LINK fake_messagebox)
corvane_test(test_profile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_profile.cpp LINK platform_profile)
corvane_test(test_crctrailer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_crctrailer.cpp
    LINK fake_messagebox fake_pump fake_clock platform_profile platform_serialline platform_sockets platform_echo)
