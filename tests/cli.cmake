# kelmoro-flash, run as a program against simulated devices.
kelmoro_add_test(tst_flash SOURCES cli/tst_flash.cpp cli/flashtestutil.h LIBS kelmoro_flashcli kelmoro_devsim kelmoro_version)
target_compile_definitions(tst_flash PRIVATE KELMORO_FLASH_PATH="$<TARGET_FILE:kelmoro-flash>")
add_dependencies(tst_flash kelmoro-flash)

# kelmoro-flash on a production line: --info, selectors, --watch, --log, error sentences.
kelmoro_add_test(tst_station SOURCES cli/tst_station.cpp cli/flashtestutil.h LIBS kelmoro_devsim Qt5::SerialPort)
target_compile_definitions(tst_station PRIVATE KELMORO_FLASH_PATH="$<TARGET_FILE:kelmoro-flash>")
add_dependencies(tst_station kelmoro-flash)
