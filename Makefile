# The two set-up commands: `make run` and `make test`; `make demo` tries the
# station on sample data.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
GATE_CMAKE_ARGS ?=
PREFIX ?= /usr/local

.PHONY: run test test-powercut build bootstrap bench clean install demo

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATE_BUILD_TESTS=OFF \
		-DCMAKE_INSTALL_PREFIX=$(PREFIX) $(GATE_CMAKE_ARGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target gate-station

run: build
	$(RELEASE_DIR)/gate-station

# A station on a private home, provisioned to a sample repository
# (scripts/demo.sh); `make demo DEMO_ARGS=--headless` serves it over loopback.
demo: build
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target gate-demo-data
	bash scripts/demo.sh $(DEMO_ARGS)

# The executable, its desktop entry and icons under $(PREFIX) (DESTDIR for staging).
install: build
	cmake --install $(RELEASE_DIR)

test: bootstrap
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGATE_SANITIZE=ON -DGATE_BUILD_TESTS=ON $(GATE_CMAKE_ARGS)
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# Power cuts under a real station on a loop-mounted ext4 (root only; says
# why and fails where it cannot run).
test-powercut: bootstrap
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGATE_SANITIZE=ON -DGATE_BUILD_TESTS=ON $(GATE_CMAKE_ARGS)
	cmake --build $(TEST_DIR) -j $(JOBS) --target test_powercut gate-station
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(TEST_DIR)/tests/test_powercut

bench: bootstrap
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATE_BUILD_TESTS=OFF -DGATE_BUILD_BENCH=ON $(GATE_CMAKE_ARGS)
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@echo "== operator UI (Chromium against the Release station)"
	@cd ui && GATE_STATION_EXE=$(CURDIR)/build/bench/gate-station GATE_E2E_FIXTURE=$(CURDIR)/build/bench/gate_e2e_fixture \
		npm run --silent bench

clean:
	rm -rf build
