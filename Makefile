# Thin front end over CMake. `make check` builds and runs every test; `make demo` runs the demo.
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all configure build check demo bench clean

all: build

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/tools/dadeze --help

# Benchmarks against glibc iconv and ICU (a release build of its own).
bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_BENCHMARKS=ON -DDADEZE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/dadeze_bench --tsv build-bench/bench-results.tsv

clean:
	rm -rf $(BUILD)
