# Thin wrapper over CMake: configure once into build/ (and build-asan/ for the sanitizer run).
BUILD      ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build run test test-asan clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WITH_HOST=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./$(BUILD)/quillmere

# Every suite: the C++ tests and the page's tests in the normal build, then the C++ tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build test-asan
	ctest --test-dir $(BUILD) --output-on-failure

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
