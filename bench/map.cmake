# mapBench: insertion of a 4096 x 4096 RGB image in 256-row bands into a new
# JPG map (the ingest tool's settings): wall time, tile writes and peak memory.
# BM_CoarseOverRefined: a coarse image over a region refined 4 levels deeper.
# Run: build/bench/mapBench   (Google Benchmark flags apply)
add_executable(mapBench ${CMAKE_CURRENT_SOURCE_DIR}/mapBench.cpp)
maptree_target_settings(mapBench)
target_link_libraries(mapBench PRIVATE maptree benchmark::benchmark)
