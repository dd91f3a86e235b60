# kestra -- top-level shortcuts over the CMake presets.
#
#   make test        configure, build (Release) and run the whole test suite
#   make test-debug  the same in a Debug build
#   make sanitize    the suite once more under ASan and UBSan
#   make tsan        the threaded tests under ThreadSanitizer
#   make fuzz        build the fuzz targets (clang) and run each for FUZZ_SECONDS
#   make bench       build and run the benchmarks
#   make coverage    the suite in a coverage build, then an HTML report of
#                    src/ in build/coverage/html/index.html (not a gate)
#   make demo        build quietly, then run all four routines on the example
#                    data: only their results show (the build's output is in
#                    build/demo/build.log, and shown when a step fails)
#   make install     build, then install kestra and kestra-host into PREFIX/bin
#                    and the plug-in into PREFIX/lib/kestra (PREFIX=/usr/local)
#   make stata-package STATA_KIT=DIR
#                    the folder build/stata-package for the host's net install,
#                    with the plug-in built against the host maker's kit in DIR
#   make deps        install what a fresh Debian machine lacks (as root)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PREFIX ?= /usr/local

.PHONY: all build test test-debug sanitize tsan fuzz bench coverage demo deps install stata-package clean

all: build

deps:
	bash tools/install-deps.sh

# The release build, shared by build and the quiet build of demo.
RELEASE_BUILD = cmake --preset release && cmake --build --preset release -j $(JOBS)

build: deps
	$(RELEASE_BUILD)

test: build
	ctest --preset release -j $(JOBS)

install: build
	cmake --install build/release --prefix "$(PREFIX)"

test-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

FUZZ_SECONDS ?= 30

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

bench: build
	./build/release/bin/kestra_bench

COVERAGE_DIR := build/coverage

# The counters start from zero; a failing test still leaves its report (the
# failure is shown, and make goes on).  The branches of each testcase()
# line say whether a test reached that boundary.  The coverage preset
# leaves out the tests that make every allocation or write of a run fail,
# which the counters' own writing at exit cannot survive.
coverage:
	bash tools/install-deps.sh coverage
	cmake --preset coverage
	cmake --build --preset coverage -j $(JOBS)
	find $(COVERAGE_DIR) -name '*.gcda' -delete
	-ctest --preset coverage -j $(JOBS)
	mkdir -p $(COVERAGE_DIR)/html
	gcovr --root . --object-directory $(COVERAGE_DIR) --filter 'src/' --exclude-throw-branches \
	      --html-details $(COVERAGE_DIR)/html/index.html --print-summary
	@echo "The coverage report is in $(COVERAGE_DIR)/html/index.html"

KESTRA := ./build/release/bin/kestra
DEMO_DIR := build/demo

DEMO_LOG := $(DEMO_DIR)/build.log

# make demo prints the four results and nothing of make's or of the build;
# a build step that fails shows the whole log and stops.
demo:
	@mkdir -p $(DEMO_DIR)
	@{ bash tools/install-deps.sh && $(RELEASE_BUILD); } >$(DEMO_LOG) 2>&1 || \
	    { cat $(DEMO_LOG); echo "make demo: the build failed (its output above is in $(DEMO_LOG))" >&2; exit 1; }
	@$(KESTRA) glm examples/example.csv y z1 z2 w1 --vce robust --cluster cl
	@echo
	@$(KESTRA) rcal examples/example.dta d z1 z2 x --me "x=w1 w2 w3" --family bernoulli
	@echo
	@$(KESTRA) simex examples/example.csv d z1 z2 x --me "x=w1 w2 w3" --family bernoulli --plot $(DEMO_DIR)/simex.svg
	@echo
	@$(KESTRA) ivreg examples/example.csv y z1 z2 --endog w1 --inst t1 t2
	@echo
	@echo "The SIMEX plot is in $(DEMO_DIR)/simex.svg"

# The host loads only a plug-in built against its maker's kit, which is never
# in the repository: make stata-package refuses to run without one, and
# refuses kestra's stand-in for the tests (tests/stata/kit).
STATA_KIT ?=
STATA_KIT_DIR := $(abspath $(STATA_KIT))
STATA_KIT_PAGE := the host maker's plug-in page (https://www.stata.com/plugins/)
STATA_PACKAGE := build/stata-package

ifneq ($(filter stata-package,$(MAKECMDGOALS)),)
ifeq ($(strip $(STATA_KIT)),)
$(error make stata-package needs the host's plug-in kit: download stplugin.h and stplugin.c from $(STATA_KIT_PAGE) into a folder, then run make stata-package STATA_KIT=that/folder)
endif
ifneq ($(words $(wildcard $(STATA_KIT_DIR)/stplugin.h $(STATA_KIT_DIR)/stplugin.c)),2)
$(error make stata-package: $(STATA_KIT) does not hold both stplugin.h and stplugin.c; download them from $(STATA_KIT_PAGE) into it)
endif
ifneq ($(shell grep -lE '^\#define KESTRA_STANDIN_KIT([[:space:]]|$$)' "$(STATA_KIT_DIR)/stplugin.h"),)
$(error make stata-package: $(STATA_KIT) is kestra's stand-in kit for the tests; the host needs the maker's stplugin.h and stplugin.c from $(STATA_KIT_PAGE))
endif
endif

stata-package: deps
	cmake --preset stata-kit -DKESTRA_STATA_KIT="$(STATA_KIT_DIR)"
	cmake --build --preset stata-kit -j $(JOBS)
	cmake -DPLUGINS="LINUX64=$(CURDIR)/build/stata-kit/bin/kestra_linux64.plugin" \
	      -DOUT="$(CURDIR)/$(STATA_PACKAGE)" -P tools/stata_package.cmake
	@echo "In the host: net install kestra, from(\"$(CURDIR)/$(STATA_PACKAGE)\")"

clean:
	rm -rf build
