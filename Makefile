# The two commands a user needs are `make test` and `make demo`; the other
# targets are steps of those or developer conveniences.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: test demo bench build configure deps clean sanitize-address sanitize-thread

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel $(JOBS)

demo: build
	node examples/demo.mjs $(FILE)

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks --parallel $(JOBS)
	./scripts/run-benchmarks.sh $(BUILD_DIR)

# The native tests under the sanitizers, each in a build folder of its own.
sanitize-address: deps
	$(MAKE) build BUILD_DIR=build-asan CMAKE_FLAGS='"-DMIXLOOM_SANITIZE=address;undefined"'
	ctest --test-dir build-asan -L unit -LE x11 --output-on-failure --parallel $(JOBS)
	# The windowing tests leave what the X libraries allocate (they are loaded
	# and unloaded at run time, so their leaks have no trace to judge): leaks
	# are not checked there, everything else is.
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L x11 -LE node --output-on-failure --parallel $(JOBS)

# The suppressions name reports from inside libraries built without the
# sanitizer; cmake/tsan.supp gives the reason beside each.
sanitize-thread: deps
	$(MAKE) build BUILD_DIR=build-tsan CMAKE_FLAGS=-DMIXLOOM_SANITIZE=thread
	TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --test-dir build-tsan -L unit --output-on-failure --parallel $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
