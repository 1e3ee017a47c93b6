# Orvanta: the two commands of the README, and the benchmarks.
#   make test   install what is missing, build with AddressSanitizer + UndefinedBehaviorSanitizer,
#               run every test; then the concurrency tests under ThreadSanitizer; then the fuzzers
#   make run    install what is missing, build release, start the app fed by the phone peer
#   make bench  build release and run the benchmarks
#   make fuzz   build the fuzzers and run each for FUZZ_SECONDS with a random seed (make -j 3 fuzz
#               runs three at once); findings land in build/fuzz/explore/<target>/findings

JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

FUZZ_SECONDS ?= 300
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp))))

.PHONY: deps test test-asan test-tsan test-fuzz fuzz-build fuzz bench run release clean

deps:
	@scripts/install-deps

test: deps test-asan test-tsan test-fuzz

test-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=address
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest -j $(JOBS) --output-on-failure

test-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest -j $(JOBS) --output-on-failure -L concurrency

test-fuzz: fuzz-build
	cd build/fuzz && ctest -j $(JOBS) --output-on-failure

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

# The long runs: one per target, a summary line each at the end; fails when any run found something.
fuzz: $(addprefix fuzz-run-,$(FUZZ_TARGETS))
	@scripts/run-fuzzer summary build/fuzz $(FUZZ_TARGETS)

fuzz-run-%: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzer explore build/fuzz $*

release:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

bench: deps release
	scripts/run-benchmarks build/release

run: deps release
	scripts/run-app build/release

clean:
	rm -rf build
