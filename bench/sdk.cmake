add_executable(bench_sdk ${CMAKE_CURRENT_LIST_DIR}/sdk_bench.cpp)
target_link_libraries(bench_sdk PRIVATE pluginsdk ovrin_testing)
