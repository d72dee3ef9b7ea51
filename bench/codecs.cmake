# codecsBench: encode and decode times of the tile codecs on realistic tiles.
# Run: build/bench/codecsBench   (Google Benchmark flags apply, e.g.
# --benchmark_filter=Jpeg --benchmark_repetitions=5)
add_executable(codecsBench ${CMAKE_CURRENT_SOURCE_DIR}/codecsBench.cpp)
maptree_target_settings(codecsBench)
maptree_link_layer(codecsBench codecs)
target_link_libraries(codecsBench PRIVATE benchmark::benchmark)
