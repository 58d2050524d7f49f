# make demo    - install what is missing, build the three programs the demo runs, and run the plugin
#                end to end against the stand-in service
# make check   - the inner loop: the Release build of the tests and programs, every test, the demo
# make test    - install what is missing; every test and the demo under ASan + UBSan, the threaded
#                tests under TSan
# make install - build and install the three programs into $(PREFIX)/bin (DESTDIR for staging)
# make deb     - a Debian package of the three programs with their man pages and the README, and
#                one of the plugin SDK (libovrin-pluginsdk-dev)
# make install-sdk - the plugin SDK (headers, static libraries, find_package(ovrin)) into
#                $(PREFIX), built in a tree of its own that needs none of the programs' libraries
# make fuzz    - build the libFuzzer targets with clang and run each for FUZZ_SECONDS
# make check-gcc - compile the whole tree with g++, warnings as errors (nothing linked or run)
# make check-clang - the same with clang
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CTEST_RUN := ctest --output-on-failure --timeout 300
CTEST := $(CTEST_RUN) -j$(JOBS)
PREFIX ?= /usr/local
DEMO_TARGETS := plugin-host plotra-devservice plotra-plugin
PROGRAMS := $(DEMO_TARGETS)
# Ninja when it is installed: it starts a target's compiles before the libraries below it are
# linked, where Make's generated files wait for them, and so keeps both cores busy. A tree that
# was configured before keeps the generator it was made with (CMake refuses to switch). Asked by
# the shell when the recipe runs, after the deps step has installed Ninja, not when this file is
# read: on a fresh machine that would be before.
generator = $$(if [ ! -f $(1)/CMakeCache.txt ] && command -v ninja >/dev/null 2>&1; then echo -G Ninja; fi)
# The MCP client tests' SDK for a tree (scripts/mcp-client-sdk.sh): fetched before the tree is
# built, so that npm out of reach stops the run at once with one line saying what to set.
mcp_client_sdk = scripts/mcp-client-sdk.sh $(1)/tests/tools/mcp-client

.PHONY: all deps test-deps sanitizer-deps configure build check test test-main test-demo \
        test-asan test-tsan demo configure-tsan \
        install install-sdk deb readme-tools \
        bench clang-deps check-gcc check-clang fuzz clean

all: build

# What each command installs: the toolchain and the libraries for everything; Node.js and npm only
# for the commands that run the tests (the MCP client tests need them, nothing else does).
deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh test

sanitizer-deps:
	@scripts/install-deps.sh test clang

# Optimised, without debug information: it halves compile times, and CI builds three trees.
configure: deps
	@cmake $(call generator,build) -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 >/dev/null

build: configure
	@cmake --build build -j$(JOBS)

# What a change needs before it is committed: every test and the demo, without the benchmarks
# and the sanitizer trees (which `make test` adds).
check: test-deps configure
	@$(call mcp_client_sdk,build)
	@cmake --build build -j$(JOBS) --target ovrin_tests
	@$(MAKE) --no-print-directory test-main test-demo

# Every test runs under AddressSanitizer + UndefinedBehaviorSanitizer, the demo with the same
# binaries, and the tests that start threads under ThreadSanitizer. The Release tree (`make check`)
# is left out: a third build of everything would add about three minutes on two cores and no test.
#
# The TSan tree is built beside the ASan tree's build and tests, at the lowest priority (nice 19):
# the tests leave a third of the cores idle while they wait for the processes and sockets they
# drive, and the ASan build's last units leave one core idle; the TSan build takes what they leave
# (under 2% of a core while they want it), so that less of it is left when its tests start. Once
# the ASan side is done it is given the ordinary priority back where the system allows (root, or a
# nice limit that permits it): on a machine shared with other work it would otherwise wait behind
# all of that. It runs in a process group of its own (set -m at its start), ended with the run
# when the ASan side fails or is interrupted; its output goes to build-tsan/build.log, shown when
# it fails.
test: configure-tsan
	@set -m; \
	nice -n 19 cmake --build build-tsan -j$(JOBS) --target ovrin_thread_tests >build-tsan/build.log 2>&1 & \
	behind=$$!; set +m; \
	trap 'kill -- -$$behind 2>/dev/null' EXIT; \
	$(MAKE) --no-print-directory test-asan || exit; \
	renice -n 0 -g $$behind >/dev/null 2>&1 || true; \
	if ! wait $$behind; then echo "== build (TSan) failed:"; tail -n 100 build-tsan/build.log; exit 1; fi; \
	trap - EXIT; \
	$(MAKE) --no-print-directory test-tsan

test-main:
	@echo "== tests"
	@cd build && $(CTEST)

# The demo is a test too: it fails on any unexpected answer.
test-demo:
	@echo "== demo"
	@scripts/demo.sh >/dev/null

# The sanitizer trees build the tests and the programs they start, never the benchmarks, with
# clang and warnings as errors: this is where the tree is held to clang's warnings, and clang
# builds them in 35-40% less CPU time than g++ (ASan + UBSan 405 s against 681 s, TSan 266 s
# against 369 s from a clean tree; most of it in the tests' own code at -O0), and its sanitized
# programs run the tests in about 30% less. `make check-gcc` holds the tree to g++'s. The code
# under test is built with -O1 (the programs the tests start stay quick); the tests' own code with
# -O0, which compiles about 40% faster under the sanitizers' instrumentation. Each library and
# each test executable is compiled as one unit (CMake's unity build): the templates its files share
# (gtest's, gmock's, the JSON library's, the standard library's) are then instrumented once and not
# once per file, which takes about 40% off these trees' compile time. Their objects are not reused
# from one change to the next anyway; the Release tree keeps one object per file.
SANITIZER_FLAGS := -DCMAKE_CXX_COMPILER=clang++ -DOVRIN_WERROR=ON \
                   -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
                   -DOVRIN_TEST_OPTIMIZE=-O0 -DOVRIN_BENCH=OFF \
                   -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0

# The sanitizer trees' tests wait for the processes and sockets they drive about a third of their
# time: one ctest entry more than there are cores keeps the cores busy (on 2 cores, ASan 108 s ->
# 89 s and TSan 108 s -> 87 s run alone; a fourth entry gains nothing). The TSan build going on
# beside the ASan tests takes only what they leave.
SANITIZER_TEST_JOBS := $(shell echo $$(($(JOBS) + 1)))

# AddressSanitizer + UndefinedBehaviorSanitizer over every test.
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan: sanitizer-deps
	@echo "== tests (ASan + UBSan)"
	@$(call mcp_client_sdk,build-asan)
	@cmake $(call generator,build-asan) -S . -B build-asan -DOVRIN_SANITIZE=address $(SANITIZER_FLAGS) >/dev/null
	@cmake --build build-asan -j$(JOBS) --target ovrin_tests
	@cd build-asan && $(ASAN_ENV) $(CTEST_RUN) -j$(SANITIZER_TEST_JOBS)
	@echo "== demo (ASan + UBSan)"
	@$(ASAN_ENV) BUILD_DIR=build-asan scripts/demo.sh >/dev/null

# ThreadSanitizer over the tests labelled "threads": every suite whose tests start threads or
# drive programs that do (tests/CMakeLists.txt). Only those suites and their programs are built.
# TSan sleeps a second in every process's exit by default, so that a race in another thread in
# its last moments is still reported; the tests start hundreds of processes (plugin-host waits for
# its plugin's exit, so two seconds a start), which made that sleep about a third of this run's
# time. A race shows up in the long-lived threads the tests drive, not in the last second of exit.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:suppressions=$(CURDIR)/tests/tsan.supp
test-tsan: configure-tsan
	@echo "== tests (TSan, threads)"
	@cmake --build build-tsan -j$(JOBS) --target ovrin_thread_tests
	@cd build-tsan && $(TSAN_ENV) $(CTEST_RUN) -j$(SANITIZER_TEST_JOBS) -L threads

configure-tsan: sanitizer-deps
	@$(call mcp_client_sdk,build-tsan)
	@cmake $(call generator,build-tsan) -S . -B build-tsan -DOVRIN_SANITIZE=thread $(SANITIZER_FLAGS) >/dev/null

# Starts the stand-in service and drives build/plotra-plugin through plugin-host (scripts/demo.sh).
# Only the three programs it runs are built: a first demo need not wait for every test.
demo: configure
	@cmake --build build -j$(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo.sh

# The three programs only: the libraries are static; the example plugin, the tests and the
# benchmarks stay in the tree.
install: configure
	@cmake --build build -j$(JOBS) --target $(PROGRAMS)
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --component programs

# The SDK alone (OVRIN_SDK_ONLY): common, pluginbus and pluginsdk with their headers and the CMake
# package, built in build-sdk from only what they need (a JSON library, simdjson, threads). A plugin
# built elsewhere then finds it with find_package(ovrin); see examples/find-package.
install-sdk:
	@cmake $(call generator,build-sdk) -S . -B build-sdk -DOVRIN_SDK_ONLY=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 >/dev/null
	@cmake --build build-sdk -j$(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install build-sdk --prefix "$(PREFIX)" --component dev

# build/plotra-plugin_<version>_<arch>.deb: the three programs, a man page for each (help2man,
# from their --help), the README; dependencies from the libraries they use (cmake/package.cmake).
# build/libovrin-pluginsdk-dev_<version>_<arch>.deb: the SDK's headers, static libraries and CMake
# package.
deb: deb-deps configure
	@cmake --build build -j$(JOBS) --target $(PROGRAMS) manpages
	@cd build && cpack -G DEB >/dev/null
	@ls build/*.deb

deb-deps:
	@scripts/install-deps.sh deb

# Regenerates README.md's tool table from `plugin-host tools --markdown`.
readme-tools: build
	@tools/readme-tools.sh

bench: build
	@for b in build/bench_*; do echo "== $$b"; $$b; done

.PHONY: deb-deps
clang-deps:
	@scripts/install-deps.sh clang

# The whole tree with one compiler, warnings as errors, in a tree of its own: check-gcc in
# build-gcc, check-clang in build-clang. The sanitizer trees of `make test` are clang's and
# `make build`'s is g++'s without -Werror: check-gcc is what holds the tree to g++'s warnings (CI
# runs it after `make test`), check-clang a quick look at clang's alone. Nothing built here runs,
# so it is built for the warnings alone, at about a third of the CPU time a -O1 build of every
# file took:
# - at -O0, the test code too: the warnings these trees are for come from the front end, the same
#   at any level (g++'s flow warnings, which need the optimiser, show in the Release build);
# - each library and executable compiled as one unit, as in the sanitizer trees; every warning
#   is still reported at its own file and line, though an error in one file of a unit hides the
#   warnings given at the end of a unit (an unused function, say) until it is fixed;
# - with Ninja, only the objects (the ninja query names them): nothing is linked, and the MCP
#   client tests' SDK is not fetched into this tree. Another generator builds everything.
CHECK_FLAGS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 \
               -DOVRIN_TEST_OPTIMIZE=-O0 -DOVRIN_WERROR=ON -DOVRIN_BENCH=OFF \
               -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
compile_check = \
	cmake $(call generator,$(1)) -S . -B $(1) -DCMAKE_CXX_COMPILER=$(2) $(CHECK_FLAGS) >/dev/null && \
	if [ -f $(1)/build.ninja ]; then \
	  ninja -C $(1) -j$(JOBS) $$(ninja -C $(1) -t targets all | sed -n 's/: CXX_COMPILER_.*//p'); \
	else \
	  cmake --build $(1) -j$(JOBS); \
	fi
check-gcc: deps
	@echo "== build with g++ (-Werror)"
	@$(call compile_check,build-gcc,g++)

check-clang: clang-deps
	@echo "== build with clang (-Werror)"
	@$(call compile_check,build-clang,clang++)

# libFuzzer targets (fuzz/) with ASan + UBSan in build-fuzz, each run in turn for FUZZ_SECONDS
# (FUZZ_TARGETS picks some: make fuzz FUZZ_SECONDS=600 FUZZ_TARGETS="json url"). New corpus
# entries go to build-fuzz/corpus/, crashes to build-fuzz/findings/; see scripts/run-fuzzers.sh.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= frames json coerce config url
fuzz: clang-deps
	@cmake $(call generator,build-fuzz) -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DOVRIN_FUZZ=ON -DOVRIN_TESTS=OFF -DOVRIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target ovrin_fuzzers
	@scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-gcc build-clang build-fuzz build-sdk
