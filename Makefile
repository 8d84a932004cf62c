# The two commands a newcomer needs:
#   make run    build Tolvex and start it (under Xvfb when there is no display)
#   make test   build everything and run every test suite
BUILD_DIR ?= build

.PHONY: all setup build run test bench clean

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

clean:
	rm -rf $(BUILD_DIR)
