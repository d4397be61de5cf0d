# Thin front end to CMake. `make run` builds and runs the benchmark,
# `make test` builds and runs every test.
# `make bench` builds and runs the kernel-speed benchmark (Google Benchmark).
# `make windows` cross-builds the Windows programs, whose tests `make test`
# runs under Wine when it can.
JOBS ?= 2
BUILD := build

.PHONY: all run test bench build configure install clean windows windows-configure windows-test

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target membw
	./$(BUILD)/membw

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if $(WINDOWS_TOOLS_PRESENT); then \
	  $(MAKE) --no-print-directory windows-test; \
	elif [ "$$MEMBW_REQUIRE_WINDOWS" = 1 ]; then \
	  echo "Windows tests cannot run: $(MINGW_CXX), wine, wine32 or googletest missing; run: $(WINDOWS_INSTALL)" >&2; exit 1; \
	else \
	  echo "Windows tests skipped: $(MINGW_CXX), wine, wine32 or googletest missing; run: $(WINDOWS_INSTALL)"; \
	fi

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target membw_perf
	./$(BUILD)/perf/membw_perf
	cmake --build $(BUILD) -j $(JOBS) --target sweep_bench

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(WIN32_BUILD)

# The Windows build for 32-bit x86, cross-compiled; its tests run under Wine.
WIN32_BUILD := build-win32
MINGW_CXX := i686-w64-mingw32-g++
WINDOWS_INSTALL := dpkg --add-architecture i386 && apt-get update && apt-get install -y g++-mingw-w64-i686 wine wine32:i386 googletest
WINDOWS_TOOLS_PRESENT := command -v $(MINGW_CXX) >/dev/null 2>&1 && command -v wine >/dev/null 2>&1 \
  && command -v wineboot >/dev/null 2>&1 && test -x /usr/lib/wine/wine \
  && test -f /usr/src/googletest/googletest/CMakeLists.txt

windows-configure:
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DMEMBW_NATIVE_BUILD_DIR=$(CURDIR)/$(BUILD)

windows: windows-configure
	cmake --build $(WIN32_BUILD) -j $(JOBS) --target membw membw-ask

windows-test: build windows-configure
	cmake --build $(WIN32_BUILD) -j $(JOBS)
	ctest --test-dir $(WIN32_BUILD) --output-on-failure -j $(JOBS)
