kelmoro_add_test(tst_devsim SOURCES devsim/tst_devsim.cpp LIBS kelmoro_devsim)
