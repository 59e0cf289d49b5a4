# Kelmoro: `make run` starts the window, `make test` runs every test in a
# normal and a sanitizer build and a short fuzz run, `make fuzz` a long one,
# `make soak` hundreds of upgrades.
# All install what is missing first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_TARGETS = fuzz_imageformat fuzz_flashoptions fuzz_devsim fuzz_upgrade
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Build output goes to a log that is shown only when something fails.
define cmake_build
	@mkdir -p $(1)
	@cmake -S . -B $(1) $(CMAKE_ARGS) $(2) > $(1)/configure.log 2>&1 || (cat $(1)/configure.log; exit 1)
	@cmake --build $(1) -j$(JOBS) $(3) > $(1)/build.log 2>&1 || (cat $(1)/build.log; exit 1)
endef

.PHONY: all deps build build-asan build-fuzz run test test-normal test-asan test-fuzz fuzz \
        package screenshots demo demo-window bench soak images clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	$(call cmake_build,$(BUILD),,)

build-asan: deps
	$(call cmake_build,$(ASAN_BUILD),-DKELMORO_SANITIZE=ON,)

# libFuzzer needs clang; only the fuzz targets and what they use are built.
build-fuzz: deps
	$(call cmake_build,$(FUZZ_BUILD),-DCMAKE_CXX_COMPILER=clang++ -DKELMORO_FUZZ=ON -DKELMORO_BUILD_PROGRAMS=OFF \
	    -DKELMORO_BUILD_TESTS=OFF -DKELMORO_BUILD_BENCH=OFF -DKELMORO_BUILD_TOOLS=OFF,--target kelmoro_fuzzers)

# Without a display the window says so and how to start it instead.
run: build
	@$(BUILD)/kelmoro

test-normal: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= \
	    ctest --output-on-failure -j$(JOBS) --timeout 900

test-asan: build-asan
	@cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= \
	    ctest --output-on-failure -j$(JOBS) --timeout 1800

test-fuzz: build-fuzz
	@./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)

test: test-normal test-asan test-fuzz

fuzz: build-fuzz
	@./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The Debian package, copied to the project folder for `sudo apt install ./kelmoro_*.deb`.
package: build
	@rm -f $(BUILD)/kelmoro_*.deb
	@cd $(BUILD) && cpack -G DEB > cpack.log 2>&1 || (cat cpack.log; exit 1)
	@cp $(BUILD)/kelmoro_*.deb . && ls kelmoro_*.deb

# The window for the README, on a virtual X server in the font a plain X
# desktop gives it: Russian, English, English after the switch with a port
# open, and Russian at a 1.5 scale factor.
screenshots: build
	$(call cmake_build,$(BUILD),,--target kelmoro-screenshot)
	@QT_QPA_PLATFORMTHEME= xvfb-run -a $(BUILD)/scripts/kelmoro-screenshot docs ru en en-open
	@QT_QPA_PLATFORMTHEME= QT_SCALE_FACTOR=1.5 xvfb-run -a $(BUILD)/scripts/kelmoro-screenshot docs ru

# Redraws the three pictures of the resource collection.
images: build
	$(call cmake_build,$(BUILD),,--target kelmoro-genimages)
	@QT_QPA_PLATFORM=offscreen $(BUILD)/scripts/kelmoro-genimages resources/image/res

demo: build
	@./scripts/demo.sh $(BUILD)

# A whole upgrade in the window against the simulated device.
demo-window: build
	@./scripts/demo-window.sh $(BUILD)

bench: build
	@./scripts/bench.sh $(BUILD)

# Hundreds of upgrades and a long gang run; fails on an unverified upgrade or
# on growth of a process that lives on. Minutes, so not part of `make test`.
soak: build
	@./scripts/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) kelmoro_*.deb
