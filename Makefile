# The two commands of the README: `make test` and `make demo`. Both bootstrap first.
PRESET ?= release
JOBS ?= $(shell nproc)
# The tests spend most of their time waiting (timers, sockets, the programs they start), so twice
# as many run at once as there are compilers: on two processors the thread sanitizer's suite
# takes about half the time.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap configure build test test-asan test-tsan test-arm64 bench demo fuzz format \
        format-check clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(TEST_JOBS)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The pixel kernels' libraries and their tests cross-built for arm64 (Debian's cross compiler
# and arm64 packages), run under qemu-aarch64: NEON, SVE, SVE2 and the scalar target against the
# reference, as qemu offers them all.
test-arm64: bootstrap
	@cmake --preset arm64 >/dev/null
	@cmake --build --preset arm64 -j $(JOBS)
	@ctest --preset arm64 -j $(TEST_JOBS)

bench: build
	@scripts/bench build/$(PRESET)/bin

# Only the three programs the demo runs, so a fresh clone shows pictures within a minute.
demo: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target tarvel-host tarvel-ae-standin tarvel-link
	@scripts/demo build/$(PRESET)/bin

# The libFuzzer targets (the fuzz preset, clang), each run for FUZZ_SECONDS on its seed corpus,
# JOBS of them at a time.
fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) scripts/fuzz build/fuzz/bin

# Lists the tracked C++ files that differ from .clang-format (and fails); `format` rewrites them.
format-check: bootstrap
	@scripts/format-check

format: bootstrap
	@scripts/format-check --fix

clean:
	rm -rf build demo-out
