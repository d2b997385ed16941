# libFuzzer targets. They build only in a configuration of their own, with
# clang (GCC has no libFuzzer): tests/fuzz/run configures build-fuzz with
# -DCORVANE_FUZZ=ON, builds the target "fuzzers" and runs each for a while.
if(NOT CORVANE_FUZZ)
    return()
endif()

add_custom_target(fuzzers)

# corvane_fuzzer(NAME SOURCES a.cpp ... LINK services...)
function(corvane_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LINK" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/fakes)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,corvane_system,platform_qt,${F_LINK}>")
    add_dependencies(fuzzers ${name})
endfunction()

corvane_fuzzer(fuzz_arguments
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_arguments.cpp
    LINK fake_messagebox fake_pump fake_clock platform_profile fake_serialline fake_sockets fake_echo)
corvane_fuzzer(fuzz_profile
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_profile.cpp
    LINK platform_profile)
corvane_fuzzer(fuzz_serial_burst
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_serial_burst.cpp
    LINK fake_serialline fake_clock fake_pump fake_messagebox platform_profile fake_sockets fake_echo)
corvane_fuzzer(fuzz_tftp_datagram
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tftp_datagram.cpp
    LINK fake_echo fake_sockets fake_clock fake_pump fake_messagebox fake_serialline platform_profile)
