# Orvane: `make run` builds the program with what it lays beside itself (not the tests) and
# starts the server on its embedded defaults; `make test` builds everything and runs the
# whole test suite.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bench deps configure clean

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target program
	env -u ELECTRON_MODE $(BUILD_DIR)/orvane -production

# A test that fails is run once more before the run counts it failed; its first failure stays
# in the output, so a test that only sometimes passes is still seen.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS)

# Builds every benchmark, then runs those that set the program beside an anchor of the same
# work in one run: each figure is printed with its anchor and their ratio.
bench: configure
	@scripts/install-deps --bench
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench
	$(BUILD_DIR)/bench/plugin_build_bench
	$(BUILD_DIR)/bench/docstore_bench
	$(BUILD_DIR)/bench/api_bench

clean:
	rm -rf $(BUILD_DIR)
