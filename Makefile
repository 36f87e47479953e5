# Thin front end over CMake. `make check` builds and runs every test; `make demo` builds and runs the demo;
# `make install [PREFIX=...]` installs the library, header, tool, tables and package files.
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
PREFIX ?=

.PHONY: all configure build check demo install bench clean

all: build

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks against glibc iconv and ICU (a release build of its own).
bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_BENCHMARKS=ON -DDADEZE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/dadeze_bench --tsv build-bench/bench-results.tsv

demo: build
	sh examples/demo/demo.sh $(BUILD)

# Installs into CMAKE_INSTALL_PREFIX (/usr/local unless configured), or PREFIX when given.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD)
