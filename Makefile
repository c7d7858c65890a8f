# The two commands for a fresh machine: `make run` and `make test`. Both set the machine up first.
BUILD      ?= build
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# The fuzz build: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer over the core.
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
FUZZ_FLAGS ?= -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link
JOBS       ?= $(shell nproc)
# The C++ formatter: the version scripts/setup.sh installs and scripts/check_format.sh checks with.
CLANG_FORMAT ?= clang-format-19
CMAKE_ARGS ?=

.PHONY: all setup ui configure build run test bench fuzz format clean

all: build

setup:
	bash scripts/setup.sh

# The UI is built only when its sources or packages changed (the stamp is newer than all of them),
# and the build rewrites only the files of ui/dist whose bytes changed.
UI_STAMP := ui/node_modules/.velmoran-ui-built
UI_SOURCES := $(shell find ui/src ui/public -type f 2>/dev/null) $(wildcard ui/index.html ui/vite.config.ts \
  ui/package.json ui/package-lock.json ui/tsconfig.app.json ui/tsconfig.node.json ui/node_modules/.velmoran-installed)

ui: setup $(UI_STAMP)

$(UI_STAMP): $(UI_SOURCES) | setup
	@if [ -f ui/package.json ]; then node scripts/build_ui.mjs $(UI_STAMP); fi

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

# Configured once; afterwards the build tool configures again by itself when a CMake file changed.
$(BUILD)/build.ninja:
	$(MAKE) configure

build: ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

bench: setup
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORAN_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/*_bench; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; } ; done; true

# Applies .clang-format to every C++ source of the tree (but those in .clang-format-ignore), and the
# UI's formatter to the UI's sources (but those in ui/.prettierignore): the test run checks both.
format: setup
	git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 -r $(CLANG_FORMAT) -i
	npm --prefix ui run format

# Each fuzz target for FUZZ_SECONDS (all targets, or those named in FUZZ_TARGETS); see scripts/fuzz.sh.
fuzz:
	bash scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DVELMORAN_FUZZ=ON -DVELMORAN_BUILD_TESTS=OFF \
	  -DVELMORAN_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
