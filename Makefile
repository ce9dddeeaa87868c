# make run ARGS="…"   install dependencies, build, run the compressor
# make test           install dependencies, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps build run test test-sanitize test-tsan test-cluster deb test-deb fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
ifeq ($(strip $(ARGS)),)
	@rm -rf $(BUILD)/demo-in $(BUILD)/demo-out
	@cp -r samples $(BUILD)/demo-in
	@$(BUILD)/crunchwell --out-dir $(BUILD)/demo-out $(BUILD)/demo-in
else
	@$(BUILD)/crunchwell $(ARGS)
endif

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# Address and undefined-behaviour sanitizers over the whole test suite.
test-sanitize: deps
	@cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCRUNCHWELL_SANITIZE=address,undefined -DCRUNCHWELL_BENCH=OFF >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize -j $(JOBS) --output-on-failure

# ThreadSanitizer over the tests that run work on several threads at once.
TSAN_TESTS ?= Batch|History|Record|Concurren
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCRUNCHWELL_SANITIZE=thread -DCRUNCHWELL_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
		ctest --test-dir build-tsan -j $(JOBS) --output-on-failure -R '$(TSAN_TESTS)'

# An array job on a batch scheduler started on this machine (loopback only,
# needs root): every image processed once, the same bytes as one process.
test-cluster: build
	@bash tests/cluster/run.sh $(BUILD)/crunchwell

# The Debian package, built with debhelper and checked by lintian (no error,
# no warning): build-deb/crunchwell_<version>_<arch>.deb.
deb: deps
	@bash scripts/build-deb.sh build-deb

# The package on a fresh Debian 12 root (debootstrap, needs root): installed
# with apt-get, used by an unprivileged user, purged without a trace.
test-deb: deb
	@bash tests/deb/run.sh build-deb/crunchwell_$$(sed -n 's/^project(crunchwell VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$$(dpkg --print-architecture).deb

# libFuzzer targets, FUZZ_SECONDS each, seeded from the test fixtures.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
		-DCRUNCHWELL_FUZZ=ON -DCRUNCHWELL_TESTS=OFF -DCRUNCHWELL_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz build-deb
