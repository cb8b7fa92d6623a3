# The engine's tests in the Windows build, run under Wine. A layer's test
# files that need what the Windows build has not are left out here:
# pxlib, Firebird and glibc's iconv, the independent oracles they check the
# engine against (Linux only), the fault layer (testing/faulty_file_system.h, which stands on
# POSIX calls), and fork(), signals and POSIX file calls (the POSIX layer's
# own tests, the overlay's, the journal's crash tests, the table tests that
# lock across processes). The Windows layer has tests of its own
# (io/windows_file_system_test.cpp), which run on Windows only.
set(engine_windows_tests
    format/format_test.cpp
    index/secondary_index_test.cpp
    io/windows_file_system_test.cpp io/windows_text_test.cpp
    restructure/field_convert_test.cpp restructure/val_file_test.cpp
    sql/parser_test.cpp
    table/record_sorter_test.cpp table/table_shape_test.cpp
    tools/verify_test.cpp)
list(TRANSFORM engine_windows_tests PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
add_executable(engine_tests ${engine_windows_tests})
target_link_libraries(engine_tests PRIVATE engine test_support table_builder GTest::gtest_main
                      GTest::gmock)
am_windows_test(engine_tests)
