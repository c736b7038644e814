# The two set-up commands of the README, `make run` and `make test`, and the Debian package.
.PHONY: all deps deps-build build build-app run test test-unit test-asan test-tsan package clean

JOBS ?= $(shell nproc)
# A first configure from `make run` leaves the tests out, so that it needs none of their
# tools; `make test` and `make build` switch them on, and a later `make run` keeps that.
FIRST_RUN_CONFIGURE = $(if $(wildcard build/CMakeCache.txt),,-DXELVO_BUILD_TESTS=OFF)

all: build

deps:
	scripts/install-deps test

deps-build:
	scripts/install-deps build

build: deps
	cmake --preset default -DXELVO_BUILD_TESTS=ON
	cmake --build --preset default -j $(JOBS)

build-app: deps-build
	cmake --preset default $(FIRST_RUN_CONFIGURE)
	cmake --build --preset default -j $(JOBS)

run: build-app
	./build/app/shell/xelvo-media-server

# Every test of the default build (unit, page, end-to-end, package), then the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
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

# The Debian package, in build/package/.
package: build-app
	cd build && cpack

clean:
	rm -rf build build-asan build-tsan
