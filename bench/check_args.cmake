# bench_check_args: the argument checker on the Plotra catalogue's own parameters: a small call,
# a call with texts and a list, texts read as numbers, and a refused name with its suggestion.
add_executable(bench_check_args ${CMAKE_CURRENT_LIST_DIR}/check_args_bench.cpp)
target_link_libraries(bench_check_args PRIVATE plotra benchmark::benchmark)
