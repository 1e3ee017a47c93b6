# Orvanta: the two commands of the README, and the benchmarks.
#   make test   install what is missing, build with AddressSanitizer + UndefinedBehaviorSanitizer,
#               run every test; then the concurrency tests under ThreadSanitizer; then the fuzzers
#   make run    install what is missing, build release, start the app fed by the phone peer
#   make bench  build release and run the benchmarks

JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps test test-asan test-tsan test-fuzz bench run release clean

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

test-fuzz:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	cd build/fuzz && ctest -j $(JOBS) --output-on-failure

release:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

bench: deps release
	scripts/run-benchmarks build/release

run: deps release
	scripts/run-app build/release

clean:
	rm -rf build
