# bench_json: our JSON reader and writer on an envelope-sized object and on a large document of
# Chinese text, beside nlohmann's parse() and dump() on the same bytes and values.
add_executable(bench_json ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(bench_json PRIVATE common benchmark::benchmark nlohmann_json::nlohmann_json)
