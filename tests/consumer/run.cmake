# Configures, builds and runs the consumer project (cmake -P).
foreach(step
        "${CMAKE_COMMAND};-S;${SOURCE};-B;${BINARY};-DKELMORO_DIR=${KELMORO_DIR};-DCMAKE_BUILD_TYPE=Release"
        "${CMAKE_COMMAND};--build;${BINARY};-j2"
        "${BINARY}/consumer")
    execute_process(COMMAND ${step} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${step} failed (${result}):\n${out}")
    endif()
endforeach()
message(STATUS "${out}")
