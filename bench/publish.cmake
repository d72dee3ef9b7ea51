# The codec share of publishing: quality-80 JPEG decode + encode of the JPG
# tiles of a store, to set beside the wall time of tilepublish (publish.sh).
add_executable(publishBench publishBench.cpp)
maptree_target_settings(publishBench)
target_link_libraries(publishBench PRIVATE maptree benchmark::benchmark)
