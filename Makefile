# Entry points for people and CI; the build itself is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-asan test-tsan fuzz stress bench demo demo-nginx clean

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the service on its default socket, in the foreground; Ctrl+C stops it.
run: build
	@bash scripts/run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	npm test --silent
	TRAMET_UI_BUILD_DIR=$(BUILD) node --test tests/e2e/
	FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) bash fuzz/run
	$(MAKE) --no-print-directory test-asan test-tsan

# The C++ suites, integration tests included, again under the sanitizers. A report fails the
# run: UBSan stops at the first error, ASan and its leak check fail the process, and the
# integration harness fails a test whose service printed a report.
SANITIZER_TESTS_EXCLUDE ?= bench_smoke|stress_smoke
# Optimised lightly and with line tables only: the builds stay quick and the reports readable.
SANITIZER_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1"

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DTRAMET_UI_SANITIZE=address,undefined $(SANITIZER_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_TESTS_EXCLUDE)'

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DTRAMET_UI_SANITIZE=thread $(SANITIZER_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_TESTS_EXCLUDE)'

# The service and the substitute Tramet server together, with commands to try.
demo: build
	@bash scripts/demo

# The same chain behind nginx on 127.0.0.1, with the panel's URL printed.
demo-nginx: build
	@BUILD=$(BUILD) bash scripts/demo-nginx

# Every libFuzzer target for FUZZ_SECONDS each (default 300), in build-fuzz with clang.
FUZZ_SMOKE_SECONDS ?= 5
fuzz: deps
	bash fuzz/run

# The load-and-fault suite with its figures (a few minutes; traffic only to Unix sockets).
stress: build
	python3 tests/stress/run --service $(BUILD)/drovik_tramet_ui --fake-tramet $(BUILD)/fake_tramet \
	  --client $(BUILD)/stress/stress_client

# The benchmark table against nginx (a few minutes); results in bench/results/.
bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target drovik_tramet_ui fake_tramet loadgen floor_server
	python3 bench/run --build-dir $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
