# The two commands a newcomer needs:
#   make run    build Tolvex and start it (under Xvfb when there is no display)
#   make test   build everything and run every test suite
#   make fuzz   the sanitizer build: host unit tests under ASan+UBSan, each fuzz target FUZZ_S seconds
BUILD_DIR ?= build
FUZZ_S ?= 60

.PHONY: all setup build run test bench fuzz clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -Wno-dev >/dev/null
	@cmake --build $(BUILD_DIR)

run: build
	@scripts/run.sh

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900

bench: build
	@scripts/bench.sh

# Not part of make test: it builds the host a second time with clang and the sanitizers.
fuzz: setup
	@BUILD_DIR=$(BUILD_DIR) FUZZ_S=$(FUZZ_S) scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR)
