add_executable(bench_bus ${CMAKE_CURRENT_LIST_DIR}/bus_bench.cpp)
target_link_libraries(bench_bus PRIVATE pluginbus)
