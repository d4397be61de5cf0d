# Thin front end to CMake.
#   make run      build membw (Release) and run it: needs only a C++
#                 compiler, CMake and make
#   make test     install what the tests need when it is missing
#                 (tools/setup), build and run every test: native, Windows
#                 under Wine, 64-bit ARM under qemu
#   make bench    the kernel-speed benchmark (installs Google Benchmark the
#                 same way), and membw-sweep against its OpenMP references
#                 and likwid-bench
#   make windows, make aarch64   the cross builds alone
# N=, OFFSET=, NTIMES= and CLOCK=fine choose another configuration, built in
# folders of its own (make run N=400000000 builds in build-N400000000), so
# build/ stays as it is.
JOBS ?= 2

ifneq ($(shell printf '%s' '$(N)$(OFFSET)$(NTIMES)' | tr -d 0-9),)
$(error N, OFFSET and NTIMES are whole numbers, for example: make run N=400000000)
endif
ifneq ($(filter-out hundredths fine,$(CLOCK)),)
$(error CLOCK is hundredths (the default) or fine)
endif
CONFIGURATION := $(if $(N),-N$(N))$(if $(OFFSET),-OFFSET$(OFFSET))$(if $(NTIMES),-NTIMES$(NTIMES))$(if $(filter fine,$(CLOCK)),-fine)
BUILD := build$(CONFIGURATION)
WIN32_BUILD := build-win32$(CONFIGURATION)
AARCH64_BUILD := build-aarch64$(CONFIGURATION)
# Given every time, so that a folder always holds the configuration its name says.
PARAMETERS := -DCMAKE_BUILD_TYPE=Release -DMEMBW_N=$(N) -DMEMBW_OFFSET=$(OFFSET) -DMEMBW_NTIMES=$(NTIMES) \
  -DMEMBW_CLOCK=$(or $(CLOCK),hundredths)

.PHONY: all run test bench build configure install clean native-programs windows windows-test aarch64 aarch64-test

all: build

configure:
	cmake -S . -B $(BUILD) $(PARAMETERS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target membw
	./$(BUILD)/membw

test:
	tools/setup test
	cmake -S . -B $(BUILD) $(PARAMETERS) -DMEMBW_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory windows-test
	$(MAKE) --no-print-directory aarch64-test

bench:
	tools/setup bench
	cmake -S . -B $(BUILD) $(PARAMETERS)
	cmake --build $(BUILD) -j $(JOBS) --target membw_perf
	@# Both comparisons run, whichever misses a target; either miss fails.
	status=0; ./$(BUILD)/perf/membw_perf || status=1; \
	cmake --build $(BUILD) -j $(JOBS) --target sweep_bench || status=1; \
	cmake --build $(BUILD) -j $(JOBS) --target sweep_compare || status=1; \
	exit $$status

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(WIN32_BUILD) $(AARCH64_BUILD)

# The native programs the cross builds' reports are compared with.
native-programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target membw membw-ask

# The Windows build for 32-bit x86, cross-compiled; its tests run under Wine.
WINDOWS_CONFIGURE = cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake $(PARAMETERS) \
  -DMEMBW_NATIVE_BUILD_DIR=$(CURDIR)/$(BUILD)

windows:
	tools/setup windows
	$(WINDOWS_CONFIGURE)
	cmake --build $(WIN32_BUILD) -j $(JOBS) --target membw membw-ask

windows-test: native-programs
	tools/setup windows-test
	$(WINDOWS_CONFIGURE) -DMEMBW_TESTS=ON
	cmake --build $(WIN32_BUILD) -j $(JOBS)
	ctest --test-dir $(WIN32_BUILD) --output-on-failure -j $(JOBS)

# The POSIX build for 64-bit ARM, cross-compiled; its tests run under qemu.
AARCH64_CONFIGURE = cmake -S . -B $(AARCH64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake $(PARAMETERS) \
  -DMEMBW_NATIVE_BUILD_DIR=$(CURDIR)/$(BUILD)

aarch64:
	tools/setup aarch64
	$(AARCH64_CONFIGURE)
	cmake --build $(AARCH64_BUILD) -j $(JOBS) --target membw membw-ask

aarch64-test: native-programs
	tools/setup aarch64-test
	$(AARCH64_CONFIGURE) -DMEMBW_TESTS=ON
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure -j $(JOBS)
