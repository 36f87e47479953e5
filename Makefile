# Thin front end over CMake. `make check` builds and runs every test; `make demo` builds and runs the demo;
# `make install [PREFIX=...]` installs the library, header, tool, tables and package files.
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
PREFIX ?=

.PHONY: all configure build check demo install deb bench bench-gconv bench-end-to-end bench-bulk fuzz clean

all: build

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && DADEZE_JOBS=$(JOBS) ctest --output-on-failure -j $(JOBS)

# Benchmarks against glibc iconv and ICU (a release build of its own).
bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_BENCHMARKS=ON -DDADEZE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/dadeze_bench --tsv build-bench/bench-results.tsv

# iconv(1) through the gconv module against glibc's own converters, in the same release tree.
bench-gconv:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_BENCHMARKS=ON -DDADEZE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	sh bench/gconv_bench.sh build-bench 4194304 7

# dadeze convert, iconv(1) and uconv on the same large files (E2E_MIB MiB of UTF-8, default 256),
# in the same release tree.
E2E_MIB ?= 256
E2E_RUNS ?= 3
bench-end-to-end:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_BENCHMARKS=ON -DDADEZE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bench/end_to_end.sh build-bench $(E2E_MIB) $(E2E_RUNS)

# dadeze.bulk on 1, 2, 4 and 8 local workers (a Dask LocalCluster and the process pool), side by side:
# BULK_GIB GiB of CP932 and CP037 files (default 4) and one CP930 record file, to UTF-8, with the
# Python package of the same release tree. The data go to BULK_DIR (default BULK_BUILD/bulk-scaling;
# a tmpfs such as /dev/shm keeps the disk out of the figures); BULK_CPUS (taskset's list) pins the run.
BULK_BUILD ?= build-bench
BULK_GIB ?= 4
BULK_RUNS ?= 3
BULK_DIR ?=
BULK_CPUS ?=
BULK_PYTHON ?= $(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3)
bench-bulk:
	cmake -S . -B $(BULK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_BENCHMARKS=ON -DDADEZE_TESTS=OFF
	cmake --build $(BULK_BUILD) -j $(JOBS)
	$(BULK_PYTHON) bench/bulk_scaling.py $(BULK_BUILD) --gib $(BULK_GIB) --runs $(BULK_RUNS) \
	  $(if $(BULK_DIR),--dir $(BULK_DIR)) $(if $(BULK_CPUS),--cpus $(BULK_CPUS))

# Only what the demo runs: the tool, the module and the default tables.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target dadeze_cli dadeze default_tables
	sh examples/demo/demo.sh $(BUILD)

# Installs into PREFIX (default /usr/local) from a build tree of its own, configured for that
# prefix: the installed module searches the installed tables after LOCPATH, so nothing needs
# setting up. The build tree of `make check` keeps the default directory as it is.
INSTALL_BUILD ?= build-install
install:
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDADEZE_TESTS=OFF -DDADEZE_DEFAULT_TO_INSTALLED_TABLES=ON \
	  -DCMAKE_INSTALL_PREFIX=$(abspath $(or $(PREFIX),/usr/local)) $(CMAKE_ARGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD)

# Debian packages (libdadeze1, libdadeze-dev, dadeze, dadeze-gconv, python3-dadeze, node-dadeze) with
# dpkg-buildpackage from a copy of the tree in DEB_DIR, checked by lintian; the .deb files land there.
DEB_DIR ?= build-deb
deb:
	sh debian/make-deb.sh . $(DEB_DIR) $(JOBS)

# Every fuzz target under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# all at once, FUZZ_TIME seconds each; prints executions and findings per target.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DDADEZE_FUZZERS=ON -DDADEZE_SANITIZE=ON -DDADEZE_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD)
