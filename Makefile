# Thin front end to CMake. `make run` builds and runs the benchmark,
# `make test` builds and runs every test.
# `make bench` builds and runs the kernel-speed benchmark (Google Benchmark).
JOBS ?= 2
BUILD := build

.PHONY: all run test bench build configure install clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/membw

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target membw_perf
	./$(BUILD)/perf/membw_perf

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD)
