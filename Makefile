# Entry points for people and CI; the build itself is CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench demo clean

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
	@if [ -f package.json ]; then npm test --silent; fi

# The service and the substitute Tramet server together, with commands to try.
demo: build
	@bash scripts/demo

# The benchmark table against nginx (a few minutes); results in bench/results/.
bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target drovik_tramet_ui fake_tramet loadgen floor_server
	python3 bench/run --build-dir $(BUILD)

clean:
	rm -rf $(BUILD)
