# The Debian package, built and taken apart the way a user gets it. Not in the
# sanitizer build: sanitized programs in a package mean nothing.
if(NOT KELMORO_SANITIZE AND KELMORO_CPACK_CONFIG)
    add_test(NAME tst_package
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/tst_package.sh
                ${CMAKE_CPACK_COMMAND} ${KELMORO_CPACK_CONFIG} ${PROJECT_VERSION}
                ${CMAKE_CURRENT_BINARY_DIR}/tst_package)
    set_tests_properties(tst_package PROPERTIES TIMEOUT 600)
endif()
