# The two set-up commands of the README: `make run` and `make test`.
.PHONY: all deps build run test test-unit test-asan test-tsan fuzz bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/app/shell/xelvo-media-server

# Every test of the default build (unit, page, end-to-end), then the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	ctest --preset default -j $(JOBS)
	$(MAKE) --no-print-directory test-asan

test-unit: build
	ctest --preset default -L unit -j $(JOBS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
