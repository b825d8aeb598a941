# make run   builds the firmware and boots the default board, printing its serial console.
# make test  builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
# The runner, as `make run` starts it and as the smoke boot of `make test` does through `make run`.
BOARDSIM := $(RELEASE_DIR)/tools/boardsim/boardsim

.PHONY: all setup run test release fuzz bench clean

all: release

setup:
	@./scripts/setup.sh

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

release: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	$(BOARDSIM) $(ARGS)

test: setup $(TEST_DIR)/build.ninja $(RELEASE_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure --timeout 300
	@# `make run` itself, as the README gives it: it builds and boots the default board to its shutdown.
	rm -rf $(RELEASE_DIR)/smoke
	$(MAKE) --no-print-directory run JOBS=$(JOBS) ARGS="--flash $(RELEASE_DIR)/smoke/flash.img" > /dev/null

fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build/fuzz -j $(JOBS)

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench/*_bench; do $$b; done

clean:
	rm -rf build
