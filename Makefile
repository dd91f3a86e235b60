# kestra -- top-level shortcuts over the CMake presets.
#
#   make test        configure, build (Release) and run the whole test suite
#   make test-debug  the same in a Debug build
#   make sanitize    the suite once more under ASan and UBSan
#   make bench       build and run the benchmarks
#   make deps        install what a fresh Debian machine lacks (as root)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-debug sanitize bench deps clean

all: build

deps:
	bash tools/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset release -j $(JOBS)

test-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

bench: build
	./build/release/bin/kestra_bench

clean:
	rm -rf build
