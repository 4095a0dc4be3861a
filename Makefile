# Entry points. `make run` and `make test` set up a fresh Debian machine first.
JOBS ?= $(shell nproc)
# Tests run two per core: many wait on their oracle tools, threads or windows.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
# The test targets fail a test whose oracle tool is missing instead of
# skipping it (setup installs them all): a set-up that stops installing one
# cannot turn that tool's tests green. `make test KV_REQUIRE_ORACLES=0` skips.
KV_REQUIRE_ORACLES ?= 1
export KV_REQUIRE_ORACLES
# `make fuzz`: seconds per fuzz target, how many run at once, which ones (default all).
FUZZ_SECONDS ?= 600
FUZZ_PARALLEL ?= 1
FUZZ_TARGETS ?=
# `make bench BENCH_CPUS=6,7`: every benchmark pinned to those processors
# (its "all threads" rows then use that many). Benchmarks with rows per
# vector level run themselves once per level (KV_SIMD, OpenCV capped alike).
BENCH_CPUS ?=

.PHONY: setup build run test asan-build asan-test tsan-build tsan-test bench fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/bin/korvane

test: build
	ctest --preset default -j $(TEST_JOBS)

asan-build: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

asan-test: asan-build
	ctest --preset asan -j $(TEST_JOBS)

# ThreadSanitizer over the suites of the thread roads (ctest label
# `threads`, tests/CMakeLists.txt): the tree builds only their programs.
tsan-build: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

tsan-test: tsan-build
	ctest --preset tsan -j $(JOBS)

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@for b in build-release/bin/bench_*; do echo "== $$b"; SDL_VIDEODRIVER=$${SDL_VIDEODRIVER:-$$( [ -n "$$DISPLAY" ] && echo x11 || echo offscreen)} $(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS)) "$$b" || exit 1; done

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-test-cache build-unity-cache
