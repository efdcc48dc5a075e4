# Each fuzz target is a test of its own: a few seconds on its seed corpus, with the binaries of build-fuzz
# (the test command builds them before the tests run).
file(GLOB fuzz_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${fuzz_test_sources})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  add_test(NAME fuzz_${name} COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run.sh --prebuilt 4 ${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS "fuzz" TIMEOUT 120
    ENVIRONMENT "DOVEVID_FUZZ_WORK=${CMAKE_BINARY_DIR}/fuzz-work")
endforeach()
