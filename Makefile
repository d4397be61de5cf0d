# Thin front end to CMake.
#   make run      build membw (Release) quietly and run it: needs only a C++
#                 compiler, CMake and make; the build's output shows only
#                 when it fails, and a line names each program the
#                 configure left out
#   make sweep, make latency, make cluster, make report, make plot
#                 install what that program needs and nothing more
#                 (tools/setup with the target's name), build it quietly
#                 and run it with ARGS= (make sweep ARGS='-t all'); make
#                 plot draws membw-sweep's default sweep as $(BUILD)/sweep.png
#   make test     install what the tests need when it is missing
#                 (tools/setup), build and run every suite of TEST_SUITES:
#                 native, Windows under Wine, 64-bit ARM under qemu; ends
#                 with one line for the whole run, "N passed, N failed,
#                 N skipped"
#   make bench    the kernel-speed benchmark (installs Google Benchmark the
#                 same way), membw-latency against its own chase, and
#                 membw-sweep (its kernels and its access patterns) against
#                 its OpenMP references and likwid-bench, every comparison
#                 in tight pairs (perf/comparison.py); PAIRS= sets the pairs
#                 per row and round (default 12), COMPARE= adds options of
#                 perf/sweep_compare.py (e.g. COMPARE="--cases L1 --threads 1",
#                 its --help lists them and bounds its time), LATENCY= of
#                 membw_latency_perf, PATTERNS= of perf/pattern_compare.py
#   make windows, make windows64, make aarch64   the cross builds alone
#   make windows-release   one zip a width and a clock of the Windows
#                 programs, in build-windows-release: the hundredths' and
#                 the fine clock's (named ...-fine.zip); CLOCK=fine makes
#                 the fine ones alone, in build-windows-release-fine
#   make install, make uninstall   the programs and their manual pages into
#                 PREFIX= (default /usr/local), and out of it again
#   make package  the Debian packages membw, membw-sweep, membw-plot and
#                 membw-mpi, in build/packages (cmake/packaging.cmake)
# N=, OFFSET=, NTIMES= and CLOCK=fine choose another configuration, built in
# folders of its own (make run N=400000000 builds in build-N400000000), so
# build/ stays as it is. JOBS= sets the build's and the tests' parallel jobs
# (default: the processors this machine has).
JOBS ?= $(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
# The build's own makes (CMake's) say nothing of the folders they enter.
MAKEFLAGS += --no-print-directory

ifneq ($(shell printf '%s' '$(N)$(OFFSET)$(NTIMES)' | tr -d 0-9),)
$(error N, OFFSET and NTIMES are whole numbers, for example: make run N=400000000)
endif
ifneq ($(filter-out hundredths fine,$(CLOCK)),)
$(error CLOCK is hundredths (the default) or fine)
endif
CONFIGURATION := $(if $(N),-N$(N))$(if $(OFFSET),-OFFSET$(OFFSET))$(if $(NTIMES),-NTIMES$(NTIMES))$(if $(filter fine,$(CLOCK)),-fine)
BUILD := build$(CONFIGURATION)
WIN32_BUILD := build-win32$(CONFIGURATION)
WIN64_BUILD := build-win64$(CONFIGURATION)
AARCH64_BUILD := build-aarch64$(CONFIGURATION)
# Given every time, so that a folder always holds the configuration its name says.
PARAMETERS := -DCMAKE_BUILD_TYPE=Release -DMEMBW_N=$(N) -DMEMBW_OFFSET=$(OFFSET) -DMEMBW_NTIMES=$(NTIMES) \
  -DMEMBW_CLOCK=$(or $(CLOCK),hundredths)

.PHONY: all run sweep latency cluster report plot test native-test bench build configure install uninstall package clean \
  native-programs windows windows-test windows64 windows64-test windows-release aarch64 aarch64-test

all: build

configure:
	cmake -S . -B $(BUILD) $(PARAMETERS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Runs a command with its output kept aside, shown (and failing) only when
# the command fails.
QUIETLY = log=$$(mktemp) && if $(1) >"$$log" 2>&1; then rm -f "$$log"; else status=$$?; cat "$$log"; rm -f "$$log"; \
  echo "membw: $(2) failed (its output above)" >&2; exit $$status; fi

# What a configure said it left out ("membw-sweep is not built: ..."), one
# line each, from its output in the file $(1).
SKIPPED_PROGRAMS = sed -n 's/^-- \(membw[-a-z]* is not built: .*\)/membw: \1/p' $(1) >&2

# Configures quietly, naming what it left out, then builds the targets $(1).
QUIET_BUILD = log=$$(mktemp) && \
  if cmake -S . -B $(BUILD) $(PARAMETERS) >"$$log" 2>&1; then $(call SKIPPED_PROGRAMS,"$$log"); rm -f "$$log"; \
  else status=$$?; cat "$$log"; rm -f "$$log"; echo "membw: the configure of $(BUILD) failed (its output above)" >&2; \
  exit $$status; fi && \
  $(call QUIETLY,cmake --build $(BUILD) -j $(JOBS) --target $(1),the build of $(BUILD)/$(1))

run:
	@echo "Building $(BUILD)/membw..." >&2
	@$(call QUIET_BUILD,membw)
	@./$(BUILD)/membw

# The programs beyond membw, each a make target that installs only what
# the program needs (tools/setup TARGET), builds it and runs it with ARGS.
# A target the configure left out fails here with the configure's reason.
# $(1): the setup tag, $(2): the CMake target, $(3): its path in the build.
PROGRAM = tools/setup $(1) && echo "Building $(BUILD)/$(3)..." >&2 && \
  log=$$(mktemp) && \
  if cmake -S . -B $(BUILD) $(PARAMETERS) >"$$log" 2>&1; then :; \
  else status=$$?; cat "$$log"; rm -f "$$log"; echo "membw: the configure of $(BUILD) failed (its output above)" >&2; \
  exit $$status; fi && \
  targets=$$(cmake --build $(BUILD) --target help) && \
  if ! printf '%s\n' "$$targets" | grep -q '^\.\.\. $(2)$$'; then \
    reason=$$(sed -n 's/^-- $(2) is not built: //p' "$$log"); \
    [ -n "$$reason" ] || reason=$$(sed -n 's/^-- \(membw[-a-z]* is not built: .*\)/(\1)/p' "$$log" | head -n 1); \
    rm -f "$$log"; echo "membw: this build has no $(2)$${reason:+: $$reason}" >&2; exit 1; fi && \
  rm -f "$$log" && \
  $(call QUIETLY,cmake --build $(BUILD) -j $(JOBS) --target $(2),the build of $(BUILD)/$(3))

# membw-sweep-mpi under mpirun, as root with Open MPI's leave to.
MPIRUN_ARGS ?= -np 2
AS_ROOT_MPI = $(if $(filter 0,$(shell id -u)),OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1)

sweep:
	@$(call PROGRAM,sweep,membw-sweep,sweep/membw-sweep)
	@./$(BUILD)/sweep/membw-sweep $(ARGS)

latency:
	@$(call PROGRAM,latency,membw-latency,latency/membw-latency)
	@./$(BUILD)/latency/membw-latency $(ARGS)

cluster:
	@$(call PROGRAM,cluster,membw-sweep-mpi,cluster/membw-sweep-mpi)
	@$(AS_ROOT_MPI) mpirun $(MPIRUN_ARGS) ./$(BUILD)/cluster/membw-sweep-mpi $(ARGS)

report:
	@$(call PROGRAM,report,membw-report,report/membw-report)
	@./$(BUILD)/report/membw-report $(ARGS)

plot:
	@$(call PROGRAM,plot,membw-sweep,sweep/membw-sweep)
	@./$(BUILD)/sweep/membw-sweep $(ARGS) --json $(BUILD)/sweep.json
	@./$(BUILD)/plot/membw-plot $(BUILD)/sweep.json $(BUILD)/sweep.png
	@echo "membw: the chart is $(BUILD)/sweep.png (its results $(BUILD)/sweep.json)" >&2

# The test suites make test runs, each a target SUITE-test whose tests ctest
# runs: a suite more is one word more here.
TEST_SUITES := native windows windows64 aarch64

# Every suite runs, whichever fails; then one line counts the whole run
# (from each suite's ctest summary: its tests, those failed, those listed
# as skipped) and names the suites that failed, and make test fails if any
# did. A skipped test is counted apart, never as passed.
test:
	@tools/setup test
	@results=$$(mktemp -d) && trap 'rm -rf "$$results"' EXIT && \
	for suite in $(TEST_SUITES); do \
	  { $(MAKE) $$suite-test; echo $$? >"$$results/$$suite.status"; } 2>&1 | tee "$$results/$$suite.log"; \
	done; \
	passed=0; failed=0; skipped=0; failing=""; \
	for suite in $(TEST_SUITES); do \
	  counts=$$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' \
	    "$$results/$$suite.log" | tail -n 1); \
	  if [ -n "$$counts" ]; then \
	    set -- $$counts; \
	    skips=$$(grep -Ec '^[[:space:]]+[0-9]+ - .* \(Skipped\)$$' "$$results/$$suite.log"); \
	    passed=$$((passed + $$2 - $$1 - skips)); failed=$$((failed + $$1)); skipped=$$((skipped + skips)); \
	  fi; \
	  if [ "$$(cat "$$results/$$suite.status")" != 0 ]; then \
	    if [ -z "$$counts" ]; then what="$$suite (before its tests ran)"; \
	    elif [ "$$1" = 0 ]; then what="$$suite (after its tests ran)"; \
	    else what="$$suite ($$1 failed)"; fi; \
	    failing="$${failing:+$$failing, }$$what"; \
	  fi; \
	done; \
	echo; \
	if [ -z "$$failing" ]; then echo "$$passed passed, $$failed failed, $$skipped skipped"; \
	else echo "$$passed passed, $$failed failed, $$skipped skipped; failed suites: $$failing"; exit 1; fi

# A suite's ctest run, then the reason of each test or case it skipped
# (tools/skipped-tests): ctest itself lists the skipped tests without them.
CTEST = status=0; ctest --test-dir $(1) --output-on-failure -j $(JOBS) || status=$$?; \
  tools/skipped-tests $(1); exit $$status

native-test:
	tools/setup test
	cmake -S . -B $(BUILD) $(PARAMETERS) -DMEMBW_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(call CTEST,$(BUILD))

bench:
	tools/setup bench
	cmake -S . -B $(BUILD) $(PARAMETERS)
	cmake --build $(BUILD) -j $(JOBS) --target membw_perf bench_programs
	@# Every comparison runs, whichever misses a target; any miss fails.
	status=0; $(BUILD)/perf/membw_perf || status=1; \
	if [ -x $(BUILD)/perf/membw_sweep_reference ]; then \
	  $(BUILD)/perf/membw_latency_perf $(if $(PAIRS),--pairs $(PAIRS)) $(LATENCY) || status=1; \
	  python3 perf/sweep_compare.py --sweep $(BUILD)/sweep/membw-sweep \
	    --reference $(BUILD)/perf/membw_sweep_reference $(if $(PAIRS),--pairs $(PAIRS)) $(COMPARE) || status=1; \
	else echo "membw-latency's and membw-sweep's comparisons not run: they need a compiler with OpenMP"; fi; \
	if [ -x $(BUILD)/perf/membw_pattern_reference ]; then \
	  python3 perf/pattern_compare.py --sweep $(BUILD)/sweep/membw-sweep \
	    --reference $(BUILD)/perf/membw_pattern_reference $(if $(PAIRS),--rounds $(PAIRS)) $(PATTERNS) || status=1; \
	else echo "the patterns' comparison not run: it needs a compiler with OpenMP"; fi; \
	exit $$status

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Removes what make install put in place: the files CMake listed in the build
# folder's manifest as it installed them, wherever PREFIX put them.
uninstall:
	@manifest=$(BUILD)/install_manifest.txt; \
	if [ ! -f "$$manifest" ]; then \
	  echo "membw: nothing to uninstall: $$manifest, which make install writes, is missing" >&2; exit 1; fi; \
	status=0; while IFS= read -r file || [ -n "$$file" ]; do \
	  if [ -e "$$file" ] || [ -L "$$file" ]; then rm -f -- "$$file" && echo "removed $$file" || status=1; fi; \
	done <"$$manifest"; \
	[ $$status = 0 ] && rm -f "$$manifest"; exit $$status

package:
	tools/setup package
	cmake -S . -B $(BUILD) $(PARAMETERS)
	cmake --build $(BUILD) -j $(JOBS) --target package

clean:
	rm -rf $(BUILD) $(WIN32_BUILD) $(WIN64_BUILD) $(AARCH64_BUILD)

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
	$(call CTEST,$(WIN32_BUILD))

# The Windows build for 64-bit x86, whose arrays may pass the 32-bit
# limit; its tests run under 64-bit Wine.
WINDOWS64_CONFIGURE = cmake -S . -B $(WIN64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake $(PARAMETERS) \
  -DMEMBW_NATIVE_BUILD_DIR=$(CURDIR)/$(BUILD)

windows64:
	tools/setup windows64
	$(WINDOWS64_CONFIGURE)
	cmake --build $(WIN64_BUILD) -j $(JOBS) --target membw membw-ask

windows64-test: native-programs
	tools/setup windows64-test
	$(WINDOWS64_CONFIGURE) -DMEMBW_TESTS=ON
	cmake --build $(WIN64_BUILD) -j $(JOBS)
	$(call CTEST,$(WIN64_BUILD))

# The Windows programs of both widths as a user downloads them: a zip a
# width and a clock with the two programs, the manual page as text and a
# README. Without CLOCK=fine the release holds both clocks' zips, those of
# the fine clock named ...-fine.zip; with it, those alone.
FINE_BUILDS := $(if $(filter fine,$(CLOCK)),,build-win32$(CONFIGURATION)-fine build-win64$(CONFIGURATION)-fine)
windows-release: windows windows64
	tools/setup windows-release
	$(if $(FINE_BUILDS),$(MAKE) windows windows64 CLOCK=fine)
	tools/windows-release build-windows-release$(CONFIGURATION) $(WIN32_BUILD) $(WIN64_BUILD) $(FINE_BUILDS)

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
	$(call CTEST,$(AARCH64_BUILD))
