# The stand-ins (simulated card, scripted agent) store what they receive without following links.
corvane_test(test_tool_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tool_files.cpp
    DEPENDS simcard tftp-agent
    TIMEOUT 60)
