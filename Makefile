# Entry points for people and CI; the build itself is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Build trees of one checkout share compiled objects through ccache where their commands match
# (the package's build and the main one, say).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps deps-build deps-test build run test test-cpp test-asan test-tsan deb lint-deb test-deb test-fronts fuzz stress bench demo demo-nginx clean

# What each command needs (scripts/install-deps names the tiers): building and running take only
# the first tier, the suites the second as well.
deps:
	@bash scripts/install-deps
deps-build:
	@bash scripts/install-deps build
deps-test:
	@bash scripts/install-deps build test deb

# The flags of the last configuration are kept beside the build tree; when CMAKE_FLAGS differ
# from them, the tree is configured again, not only when it is new.
CONFIG_STAMP := $(BUILD)/.cmake-flags
ifneq ($(wildcard $(CONFIG_STAMP)) $(file <$(CONFIG_STAMP)),$(CONFIG_STAMP) $(CMAKE_FLAGS))
$(shell mkdir -p $(BUILD))
$(file >$(CONFIG_STAMP),$(CMAKE_FLAGS))
endif

$(BUILD)/build.ninja: $(CONFIG_STAMP)
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the service on its default socket, in the foreground; Ctrl+C stops it.
run: build
	@bash scripts/run

# The C++ suites. Configured again once GoogleTest is there: a tree first configured by
# `make run` has no suites.
test-cpp: deps-test build
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

test: test-cpp
	npm test --silent
	TRAMET_UI_BUILD_DIR=$(BUILD) node --test tests/e2e/
	FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) bash fuzz/run
	$(MAKE) --no-print-directory lint-deb test-asan test-tsan

# The C++ suites, integration tests included, again under the sanitizers. A report fails the
# run: UBSan stops at the first error, ASan and its leak check fail the process, and the
# integration harness fails a test whose service printed a report.
SANITIZER_TESTS_EXCLUDE ?= bench_smoke|stress_smoke
# Optimised lightly and with line tables only: the builds stay quick and the reports readable.
SANITIZER_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1"

test-asan: deps-test
	cmake -S . -B build-asan -G Ninja -DTRAMET_UI_SANITIZE=address,undefined $(SANITIZER_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_TESTS_EXCLUDE)'

# GCC's ThreadSanitizer expects at most 28 bits of mmap randomisation and aborts at start on
# kernels set higher; there the suites run with address randomisation off (setarch -R), and
# where that is not allowed either, the run is skipped with a note instead of failing.
MMAP_RND_BITS ?= $(shell sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 0)
test-tsan: deps-test
	@set -e; wrap=""; \
	if [ "$(MMAP_RND_BITS)" -gt 28 ]; then \
	  if setarch "$$(uname -m)" -R true 2>/dev/null; then \
	    wrap="setarch $$(uname -m) -R"; \
	    echo "test-tsan: vm.mmap_rnd_bits is $(MMAP_RND_BITS) (above 28): running without address randomisation"; \
	  else \
	    echo "test-tsan: SKIPPED: vm.mmap_rnd_bits is $(MMAP_RND_BITS) (above 28), where ThreadSanitizer aborts at start, and setarch -R is refused here; 'sysctl vm.mmap_rnd_bits=28' lets it run"; \
	    exit 0; \
	  fi; \
	fi; \
	set -x; \
	cmake -S . -B build-tsan -G Ninja -DTRAMET_UI_SANITIZE=thread $(SANITIZER_CMAKE_FLAGS) $(CMAKE_FLAGS); \
	cmake --build build-tsan -j $(JOBS); \
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  $$wrap ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_TESTS_EXCLUDE)'

# The Debian package, in $(BUILD_DEB)/ (scripts/make-deb); lint-deb checks it with lintian and
# its unit with systemd-analyze. test-deb installs and purges it on this machine (as root, so
# only CI and whoever asks for it run it).
BUILD_DEB ?= build-deb
deb:
	@bash scripts/install-deps build deb
	BUILD_DEB=$(BUILD_DEB) JOBS=$(JOBS) bash scripts/make-deb

lint-deb: deb
	lintian --fail-on error --info $(BUILD_DEB)/drovik-tramet-ui_*.deb
	bash scripts/verify-unit $(BUILD_DEB)/stage

test-deb: deb
	BUILD_DEB=$(BUILD_DEB) bash scripts/test-deb

# The service behind each reverse proxy of deploy/, over HTTP/1.1 and HTTP/2 (scripts/test-fronts;
# as root, since it installs the fronts, so CI runs it after test-deb; a few minutes).
test-fronts: build
	BUILD=$(BUILD) bash scripts/test-fronts

# The service and the substitute Tramet server together, with commands to try.
demo: build
	@bash scripts/demo

# The same chain behind nginx on 127.0.0.1, with the panel's URL printed.
demo-nginx: build
	@bash scripts/install-deps nginx
	@BUILD=$(BUILD) bash scripts/demo-nginx

# Every libFuzzer target for FUZZ_SECONDS each (default 300), in build-fuzz with clang.
FUZZ_SMOKE_SECONDS ?= 5
fuzz: deps-test
	bash fuzz/run

# The load-and-fault suite with its figures (a few minutes; traffic only to Unix sockets).
stress: deps-test build
	python3 tests/stress/run --service $(BUILD)/drovik_tramet_ui --fake-tramet $(BUILD)/fake_tramet \
	  --client $(BUILD)/stress/stress_client

# The benchmark table against nginx, HAProxy and the floors (a few minutes); results in bench/results/.
bench: deps-test $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target drovik_tramet_ui fake_tramet loadgen floor_server floor_proxy
	python3 bench/run --build-dir $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(BUILD_DEB)
