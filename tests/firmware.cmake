# Firmware files: raw binary, Intel HEX and S-records into one image.
kelmoro_add_test(tst_imageformat SOURCES firmware/tst_imageformat.cpp LIBS kelmoro_firmware)
