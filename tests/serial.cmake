kelmoro_add_test(tst_serialportlist SOURCES serial/tst_serialportlist.cpp)
kelmoro_add_test(tst_portopen SOURCES port/tst_portopen.cpp)
kelmoro_add_test(tst_firmwarefile SOURCES file/tst_firmwarefile.cpp)
kelmoro_add_test(tst_otasession SOURCES serial/tst_otasession.cpp LIBS kelmoro_devsim)
