# Front door for newcomers: `make demo` and `make test`. Everything builds into build*/.
#   make demo     the library, request_demo and logtail, then the sample requests
#   make test     everything, then every test
#   make package  the Debian packages libcorvane1 and libcorvane-dev (CPack) in build/
#   make docs     the HTML API reference (Doxygen) in build/docs/html/
# Each target first installs the Debian packages of its own sets (scripts/install-deps); `make
# deps` installs every set.
JOBS ?= $(shell nproc)
BUILD ?= build
# Ninja when it is installed: it compiles a program's sources while the library still links.
# A build directory that exists keeps the generator it was made with.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))
# Release with assertions kept, installing under /usr as the Debian packages made here do
# (GNUInstallDirs then picks the multiarch libdir, lib/x86_64-linux-gnu).
CONFIGURE = cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" \
  -DCMAKE_INSTALL_PREFIX=/usr
DEPS = bash scripts/install-deps
# No "Entering directory" lines from the builds make starts.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build test demo package docs format-check bench fuzz fuzz-run clean

deps:
	@$(DEPS)

# deps.SET+SET...: the Debian packages of those sets (scripts/install-deps). A prerequisite,
# so that the recipe after it sees what it installed (GENERATOR looks for ninja).
deps.%:
	@$(DEPS) $(subst +, ,$*)

# Everything, the tests included.
configure: deps.build+test
	@$(CONFIGURE) -DCORVANE_BUILD_TESTS=ON $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo and the packages need neither GoogleTest nor the tests' tools.
demo: deps.build
	@$(CONFIGURE) -DCORVANE_BUILD_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	@bash scripts/build-quiet $(BUILD) $(JOBS) request_demo logtail
	@bash examples/run-demo.sh $(BUILD)

package: deps.build+package
	@$(CONFIGURE) -DCORVANE_BUILD_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	@bash scripts/build-quiet $(BUILD) $(JOBS) corvane
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/libcorvane*.deb

docs: deps.docs
	@bash scripts/make-docs $(BUILD)/docs

# Fails when a file tracked by git is not formatted as .clang-format says.
format-check: deps.format
	@bash scripts/check-format

bench: deps.build+bench
	@$(CONFIGURE) -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# libFuzzer targets under ASan+UBSan, built with clang into build-fuzz/.
fuzz: deps.build+fuzz
	@CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_FUZZ=ON \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_SANITIZE=address,undefined >/dev/null
	cmake --build build-fuzz -j $(JOBS)

fuzz-run: fuzz
	bash fuzz/run.sh build-fuzz

clean:
	rm -rf build build-*
