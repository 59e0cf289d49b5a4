kelmoro_add_test(tst_crc32 SOURCES ota/tst_crc32.cpp)
kelmoro_add_test(tst_otaframes SOURCES ota/tst_otaframes.cpp ota/otatestutil.h)
kelmoro_add_test(tst_otadialogue SOURCES ota/tst_otadialogue.cpp ota/otatestutil.h)
