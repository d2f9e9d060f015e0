# Front door for newcomers: `make demo` and `make test`. Everything builds into build*/.
#   make demo     the library, request_demo and logtail, then the sample requests (build/)
#   make test     everything, then every test (build/)
#   make package  the Debian packages libcorvane1, libcorvane-dev and corvane-tools (CPack),
#                 built with Debian's hardening flags in build-package/
#   make docs     the HTML API reference (Doxygen) in build/docs/html/
#   make bench    the benchmarks, built and run in build-bench/
# Each target first installs the Debian packages of its own sets (scripts/install-deps); `make
# deps` installs every set. On a bare machine, where make itself is missing, start with
# `bash scripts/install-deps build` (the README's first command does).
#
# Each target leaves the build directories of the others usable: `make demo` builds in build/
# as it is configured (tests stay on after `make test`), and the targets that need another
# configuration have folders of their own.
JOBS ?= $(shell nproc)
BUILD ?= build
PACKAGE_BUILD ?= build-package
BENCH_BUILD ?= build-bench
# Ninja when it is installed: it compiles a program's sources while the library still links.
# A build directory that exists keeps the generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))
# configure DIR: Release with assertions kept, installing under /usr as the Debian packages
# made here do (GNUInstallDirs then picks the multiarch libdir, lib/x86_64-linux-gnu).
configure = cmake -S . -B $(1) $(call generator,$(1)) -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" -DCMAKE_INSTALL_PREFIX=/usr
CONFIGURE = $(call configure,$(BUILD))
# Debian's hardening flags for the packaged binaries, as dpkg-buildflags gives them to a
# Debian package build that asks for all of them: fortified functions, the stack protector,
# relro and bindnow.
BUILDFLAG = $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1))
BUILDFLAGS = -DCMAKE_CXX_FLAGS="$(call BUILDFLAG,CPPFLAGS) $(call BUILDFLAG,CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(call BUILDFLAG,LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(call BUILDFLAG,LDFLAGS)"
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

# The demo needs neither GoogleTest nor the tests' tools. A fresh build/ is made without the
# tests; one that `make test` made keeps them, so its ctest still finds every test.
demo: deps.build
	@$(CONFIGURE) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCORVANE_BUILD_TESTS=OFF) $(CMAKE_ARGS) >/dev/null
	@bash scripts/build-quiet $(BUILD) $(JOBS) request_demo logtail
	@bash examples/run-demo.sh $(BUILD)

# The packages: the library, its development files and the tools (logtail, request_demo),
# from a build of their own with Debian's hardening flags, then checked by lintian.
package: deps.build+package
	@$(call configure,$(PACKAGE_BUILD)) -DCORVANE_BUILD_TESTS=OFF $(BUILDFLAGS) $(CMAKE_ARGS) >/dev/null
	@bash scripts/build-quiet $(PACKAGE_BUILD) $(JOBS) corvane corvane-logtail corvane-request-demo \
	  corvane-tool-pages
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@bash scripts/check-packages $(PACKAGE_BUILD)

docs: deps.docs
	@bash scripts/make-docs $(BUILD)/docs

# Fails when a file tracked by git is not formatted as .clang-format says.
format-check: deps.format
	@bash scripts/check-format

bench: deps.build+bench
	@$(call configure,$(BENCH_BUILD)) -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

# libFuzzer targets under ASan+UBSan, built with clang into build-fuzz/.
fuzz: deps.build+fuzz
	@CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_FUZZ=ON \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_SANITIZE=address,undefined >/dev/null
	cmake --build build-fuzz -j $(JOBS)

fuzz-run: fuzz
	bash fuzz/run.sh build-fuzz

clean:
	rm -rf --one-file-system build build-*
