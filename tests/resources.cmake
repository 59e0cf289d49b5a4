kelmoro_add_test(tst_resources SOURCES resources/tst_resources.cpp)
