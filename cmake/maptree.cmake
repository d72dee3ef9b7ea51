# Build helpers shared by every directory: warnings, sanitizers, layers and tests.

# -Werror only on request (MAPTREE_WERROR; the test command turns it on): a
# user's own compiler or build type must never fail on a warning we have not
# seen yet.
set(MAPTREE_WARNINGS -Wall -Wextra)
if(MAPTREE_WERROR)
  list(APPEND MAPTREE_WARNINGS -Werror)
endif()
set(MAPTREE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Applies the project's warning and sanitizer settings to one target.
function(maptree_target_settings target)
  target_compile_options(${target} PRIVATE ${MAPTREE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(MAPTREE_SANITIZE)
    target_compile_options(${target} PRIVATE ${MAPTREE_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC ${MAPTREE_SANITIZER_FLAGS})
  endif()
endfunction()

# maptree_layer(NAME store SOURCES a.cpp b.cpp BELOW base LIBS PkgConfig::PNG)
# Creates the object library maptree_<name>. BELOW lists the layers it may call;
# the closure is recorded so that a layer's tests link exactly that layer and
# the ones below it, which makes any call upward fail to link.
function(maptree_layer)
  cmake_parse_arguments(L "" "NAME" "SOURCES;BELOW;LIBS" ${ARGN})
  set(target maptree_${L_NAME})
  add_library(${target} OBJECT ${L_SOURCES})
  maptree_target_settings(${target})
  set(closure ${target})
  foreach(below ${L_BELOW})
    get_property(sub GLOBAL PROPERTY MAPTREE_CLOSURE_${below})
    list(APPEND closure ${sub})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(libs ${L_LIBS})
  foreach(below ${L_BELOW})
    get_property(sublibs GLOBAL PROPERTY MAPTREE_LIBS_${below})
    list(APPEND libs ${sublibs})
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  foreach(below ${L_BELOW})
    target_link_libraries(${target} PUBLIC maptree_${below})
  endforeach()
  set_property(GLOBAL PROPERTY MAPTREE_CLOSURE_${L_NAME} ${closure})
  set_property(GLOBAL PROPERTY MAPTREE_LIBS_${L_NAME} ${libs})
  set_property(GLOBAL APPEND PROPERTY MAPTREE_LAYERS ${L_NAME})
endfunction()

# Links a target with the objects of one layer and every layer below it.
function(maptree_link_layer target layer)
  get_property(closure GLOBAL PROPERTY MAPTREE_CLOSURE_${layer})
  get_property(libs GLOBAL PROPERTY MAPTREE_LIBS_${layer})
  foreach(obj ${closure})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${obj}>)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${obj},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(${target} PRIVATE ${libs})
endfunction()

# Builds the static library that holds every layer.
function(maptree_assemble_library name)
  get_property(layers GLOBAL PROPERTY MAPTREE_LAYERS)
  set(objs)
  set(libs)
  foreach(layer ${layers})
    list(APPEND objs $<TARGET_OBJECTS:maptree_${layer}>)
    get_property(sublibs GLOBAL PROPERTY MAPTREE_LIBS_${layer})
    list(APPEND libs ${sublibs})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  add_library(${name} STATIC ${objs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${libs})
  if(MAPTREE_SANITIZE)
    target_link_options(${name} PUBLIC ${MAPTREE_SANITIZER_FLAGS})
  endif()
endfunction()

# maptree_add_test(NAME storeTests LAYER store SOURCES blockDirTest.cpp ...)
# maptree_add_test(NAME programTests LIBRARY SOURCES ...)  links the whole library.
# Registers a GoogleTest executable with CTest; every *Test.cpp of the tree
# must be registered through here (checked at the end of configuration).
function(maptree_add_test)
  cmake_parse_arguments(T "LIBRARY" "NAME;LAYER" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  maptree_target_settings(${T_NAME})
  if(T_LIBRARY)
    target_link_libraries(${T_NAME} PRIVATE maptree)
  else()
    maptree_link_layer(${T_NAME} ${T_LAYER})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    MAPTREE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MAPTREE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    MAPTREE_VERSION="${PROJECT_VERSION}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  foreach(src ${T_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY MAPTREE_TEST_SOURCES ${abs})
  endforeach()
endfunction()

# Fails configuration when a test source exists that no maptree_add_test names.
function(maptree_check_tests_registered)
  file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/*Test.cpp)
  list(FILTER found EXCLUDE REGEX "/build[^/]*/|/node_modules/")
  get_property(registered GLOBAL PROPERTY MAPTREE_TEST_SOURCES)
  foreach(f ${found})
    list(FIND registered ${f} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "Test source not registered with maptree_add_test: ${f}")
    endif()
  endforeach()
endfunction()
