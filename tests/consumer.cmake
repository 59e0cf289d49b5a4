# The project pulled into another one with add_subdirectory(): configured,
# built and run as its own project. Once, in the normal build: it proves the
# build, not the code, which the other tests cover.
if(NOT KELMORO_SANITIZE)
    add_test(NAME tst_consumer
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer
            -DBINARY=${CMAKE_CURRENT_BINARY_DIR}/consumer
            -DKELMORO_DIR=${PROJECT_SOURCE_DIR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
    set_tests_properties(tst_consumer PROPERTIES TIMEOUT 900)
endif()
