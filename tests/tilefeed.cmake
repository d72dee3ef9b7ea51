# tilefeed: its band sources driven in-process with a recording sink, and the
# built program run in temporary directories on generated images.
maptree_add_test(NAME tilefeedSourceTests LIBRARY
  SOURCES ${PROJECT_SOURCE_DIR}/tilefeed/stripSourceTest.cpp ${PROJECT_SOURCE_DIR}/tilefeed/pngInflateTest.cpp
    ${PROJECT_SOURCE_DIR}/tilefeed/bandReaderTest.cpp
  LIBS tilefeed_sources maptree_imagegen)

maptree_add_test(NAME tilefeedTests LIBRARY
  SOURCES tilefeedTest.cpp
  LIBS maptree_imagegen maptree_programrunner)
# The tests run the program they are built beside.
add_dependencies(tilefeedTests tilefeed)

# tilefeed with options on rasters GDAL writes in the test, and the height
# store it fills published by tilepublish.
maptree_add_test(NAME tilefeedGdalTests LIBRARY
  SOURCES tilefeedGdalTest.cpp
  LIBS maptree_imagegen maptree_programrunner PkgConfig::GDAL)
add_dependencies(tilefeedGdalTests tilefeed tilepublish)
target_compile_definitions(tilefeedGdalTests PRIVATE MAPTREE_CMAKE="${CMAKE_COMMAND}")
# Store, published files and console output at one and at several threads.
maptree_add_test(NAME determinismTests LIBRARY
  SOURCES determinismTest.cpp
  LIBS maptree_imagegen maptree_programrunner)
add_dependencies(determinismTests tilefeed tilepublish)

# The first hour: the help texts' examples run, and the note of a
# georeferenced image given a rectangle.
maptree_add_test(NAME firstRunTests LIBRARY
  SOURCES firstRunTest.cpp
  LIBS maptree_imagegen maptree_programrunner PkgConfig::GDAL)
add_dependencies(firstRunTests tilefeed tilepublish)
if(TARGET tilecheck)
  add_dependencies(firstRunTests tilecheck)
endif()
# Stores and console output of the described command forms, colour and
# heights, against digests recorded in tests/golden/tilefeed.txt.
maptree_add_test(NAME tilefeedGoldenTests LIBRARY
  SOURCES tilefeedGoldenTest.cpp
  LIBS maptree_imagegen maptree_programrunner PkgConfig::GDAL)
add_dependencies(tilefeedGoldenTests tilefeed)
