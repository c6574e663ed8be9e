# Entry points for people and CI; the build itself is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Build trees of one checkout share compiled objects through ccache where their commands match
# (the package's build and the main one, say).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps deps-build deps-test build run test test-cpp test-asan test-tsan deb lint-deb test-deb test-fronts fuzz stress bench bench-watch demo demo-nginx clean

# What each command needs (scripts/install-deps names the tiers): building and running take only
# the first tier, the suites the second as well.
deps:
	@bash scripts/install-deps
deps-build:
	@bash scripts/install-deps build
deps-test:
	@bash scripts/install-deps build test deb

# The build trees (main, asan, tsan, fuzz, package) are named once, in CMakePresets.json. A
# tree is configured on every use: that is quick on an existing tree, and it takes in changed
# CMAKE_FLAGS, or GoogleTest installed since a tree was first configured by `make run`.
$(BUILD)/build.ninja: FORCE
	cmake --preset main -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the service on its default socket, in the foreground; Ctrl+C stops it. Only the
# service is built, not the suites.
run: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target drovik_tramet_ui
	@bash scripts/run

# The C++ suites, as `ctest --preset main` runs them, in whichever tree BUILD names.
test-cpp: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test: test-cpp
	npm test --silent
	TRAMET_UI_BUILD_DIR=$(BUILD) node --test tests/e2e/
	FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) JOBS=$(JOBS) bash fuzz/run
	$(MAKE) --no-print-directory lint-deb test-asan test-tsan

# The C++ suites, integration tests included, again under the sanitizers (their presets hold
# the flags and the options). A report fails the run: UBSan stops at the first error, ASan and
# its leak check fail the process, and the integration harness fails a test whose service
# printed a report.
test-asan: deps-test
	cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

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
	cmake --preset tsan $(CMAKE_FLAGS) >/dev/null; \
	cmake --build --preset tsan -j $(JOBS); \
	$$wrap ctest --preset tsan -j $(JOBS)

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

# The caller watch against a plain race of the exchange and a caller read (about 3 minutes);
# results in bench/results/watch-*.md.
bench-watch: deps-build $(BUILD)/build.ninja
	@bash scripts/install-deps bench
	cmake --build $(BUILD) -j $(JOBS) --target watch_bench
	BUILD=$(BUILD) python3 bench/caller_watch/run

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(BUILD_DEB)

FORCE:
