# The two set-up commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local

.PHONY: all deps build run test bench install clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# Starts the program on the demo session, inside a private network namespace
# (only loopback), on your display when DISPLAY is set.
run: build
	@tools/run-demo $(BUILD)

# Builds and runs every test inside a private network namespace with its own
# virtual display.
test: build
	@tools/netns-run ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

bench: build
	@cmake --build $(BUILD) --target benchmarks -j$(JOBS)
	@tools/netns-run bench/run-all $(BUILD)

# Installs both programs, their manual pages, the demo session and the
# service manager's units under PREFIX (/usr/local unless given).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
