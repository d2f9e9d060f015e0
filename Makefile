# Front door for newcomers: `make demo` and `make test`. Everything builds into build*/.
JOBS ?= $(shell nproc)
BUILD ?= build
# Release with assertions kept.
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g"

.PHONY: deps configure build test demo bench fuzz fuzz-run clean

deps:
	@bash scripts/install-deps

configure: deps
	@$(CONFIGURE) $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@if [ -x $(BUILD)/examples/request_demo ]; then bash examples/run-demo.sh $(BUILD); \
	else echo "the demo is not built yet"; exit 1; fi

bench: deps
	@$(CONFIGURE) -DCORVANE_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# libFuzzer targets under ASan+UBSan, built with clang into build-fuzz/.
fuzz: deps
	@CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_FUZZ=ON \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_SANITIZE=address,undefined >/dev/null
	cmake --build build-fuzz -j $(JOBS)

fuzz-run: fuzz
	bash fuzz/run.sh build-fuzz

clean:
	rm -rf build build-*
