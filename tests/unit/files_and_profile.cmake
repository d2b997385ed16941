# Image files, their CRC trailer and the remembered settings.
corvane_test(test_filehandler SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_filehandler.cpp
    FAKES messagebox)
corvane_test(test_profile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_profile.cpp)
corvane_test(test_crctrailer SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_crctrailer.cpp
    FAKES messagebox pump clock)
