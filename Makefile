# Thin wrapper over CMake: configure once into build/ (and build-asan/ for the sanitizer run).
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs: "make fuzz" for a real search, the test run for a short pass.
FUZZ_SECONDS ?= 180
FUZZ_SHORT_SECONDS ?= 30
FUZZ_JOBS ?= 1
# Suites and fuzz targets run this many at a time in the test run; each suite brings its own
# peers (Dovecot, keyring, notification daemon) on ports and directories of its own.
TEST_JOBS ?= $(shell nproc)
FUZZ_SHORT_JOBS ?= $(TEST_JOBS)

.PHONY: all deps build run test test-asan fuzz fuzz-build page-bench tasks-page-bench start-bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WITH_HOST=OFF \
		-DQM_BENCH=OFF

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_FUZZ=ON \
		-DQM_WITH_HOST=OFF -DQM_TESTS=OFF -DQM_BENCH=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./$(BUILD)/quillmere

# Every suite: the C++ tests and the page's tests in the normal build, then the C++ tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then a short pass of every fuzz target.
test: build test-asan
	ctest --test-dir $(BUILD) --output-on-failure -j$(TEST_JOBS)
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS) FUZZ_JOBS=$(FUZZ_SHORT_JOBS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(TEST_JOBS)

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzz_targets

# Every fuzz target for FUZZ_SECONDS, one after another (FUZZ_JOBS=N runs N at a time).
fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The page over a seeded mailbox in Chromium, then the Tasks view's bench, by hand (never part of
# the test run): prints each figure with its target.
page-bench: build
	QM_COMMAND_HOST=$(abspath $(BUILD))/tests/support/qm_command_host QM_PAGE_SEED=$(abspath $(BUILD))/bench/page_seed \
		tests/support/with-keyring tests/support/dovecot-fixture run -- node bench/page_bench.mjs
	$(MAKE) --no-print-directory tasks-page-bench

# The Tasks view over 1,000 tasks answered from memory, by hand: needs only ui/dist.
tasks-page-bench:
	node bench/tasks_page_bench.mjs

# The real program's second start under Xvfb beside a bare WebKitGTK window, by hand.
start-bench: build
	QM_BUILD=$(abspath $(BUILD)) scripts/with-desktop tests/support/with-keyring tests/support/dovecot-fixture run -- \
		bench/start_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
