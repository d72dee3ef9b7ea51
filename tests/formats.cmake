# The open-format exports of tilepublish, read back by GDAL (python3-gdal
# and gdal-bin, Debian's): Debian's own python3, where GDAL's bindings are.
if(TARGET tilepublish AND TARGET tilefeed)
  find_program(MAPTREE_DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(MAPTREE_DEBIAN_PYTHON)
    foreach(kind gpkg xyz mbtiles)
      add_test(NAME formatsGdal.${kind}
        COMMAND ${MAPTREE_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/formats/gdalReaders.py ${PROJECT_BINARY_DIR} ${kind})
    endforeach()
  endif()
endif()

maptree_add_test(NAME tilepublishFormatsProgramTests LIBRARY SOURCES tilepublishFormatsTest.cpp
  LIBS maptree_programrunner PkgConfig::SQLITE3)
if(TARGET tilepublish)
  add_dependencies(tilepublishFormatsProgramTests tilepublish)
endif()
