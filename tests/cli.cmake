# kelmoro-flash, run as a program against simulated devices.
if(TARGET kelmoro-flash AND TARGET kelmoro_devsim)
    kelmoro_add_test(tst_flash SOURCES cli/tst_flash.cpp LIBS kelmoro_devsim)
    target_compile_definitions(tst_flash PRIVATE
        KELMORO_FLASH_PATH="$<TARGET_FILE:kelmoro-flash>")
    add_dependencies(tst_flash kelmoro-flash)
    target_link_libraries(tst_flash PRIVATE kelmoro_version)
endif()
