# Front door for newcomers: `make demo` and `make test`. Everything builds into build*/.
#   make demo     the library, request_demo and logtail, then the sample requests
#   make test     everything, then every test
#   make package  the Debian packages libcorvane1 and libcorvane-dev (CPack) in build/
#   make docs     the HTML API reference (Doxygen) in build/docs/html/
JOBS ?= $(shell nproc)
BUILD ?= build
# Ninja when it is installed: it compiles a program's sources while the library still links.
# A build directory that exists keeps the generator it was made with.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))
# Release with assertions kept.
CONFIGURE = cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g"
# No "Entering directory" lines from the builds make starts.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build test demo package docs format-check bench fuzz fuzz-run clean

deps:
	@bash scripts/install-deps

configure: deps
	@$(CONFIGURE) $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: configure
	@bash scripts/build-quiet $(BUILD) $(JOBS) request_demo logtail
	@bash examples/run-demo.sh $(BUILD)

package: configure
	@bash scripts/build-quiet $(BUILD) $(JOBS) corvane
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/libcorvane*.deb

docs: deps
	@bash scripts/make-docs $(BUILD)/docs

# Fails when a file tracked by git is not formatted as .clang-format says.
format-check: deps
	@bash scripts/check-format

bench: deps
	@$(CONFIGURE) $(CMAKE_ARGS) -DCORVANE_BUILD_BENCH=ON >/dev/null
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
