# make run ARGS="…"   install dependencies, build, run the compressor
# make test           install dependencies, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps build run test test-sanitize clean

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

clean:
	rm -rf $(BUILD) build-sanitize
