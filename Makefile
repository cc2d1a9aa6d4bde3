# Ondrel: `make test` and `make demo` do all set-up on a fresh Debian machine.
SHELL := /bin/bash
.DEFAULT_GOAL := build

# Debian packages the project needs to build, test and demonstrate itself.
PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev python3 \
  python3-venv libfltk1.3-dev libpng-dev xvfb xdotool nettle-dev libreadline-dev help2man ser2net \
  python3-serial
# The negotiated link layer (CRC-32, Reed-Solomon) and the peers and plot of its benchmarks.
PACKAGES += zlib1g-dev libfec-dev lrzsz ckermit gnuplot-nox
# Building the Debian package (dpkg-shlibdeps) and checking it.
PACKAGES += dpkg-dev lintian
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build build-asan test test-default test-asan demo deb bench clean format

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:" $$missing; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

test-default: build
	ctest --preset default

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --preset asan

# The whole suite twice: a normal gcc build, then clang with AddressSanitizer + UndefinedBehaviorSanitizer.
test: test-default test-asan

demo: build
	./build/default/tools/ondrel-demo

# The Debian package of the default build, in build/default/deb/.
deb: build
	cmake --build --preset default --target deb

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench

format:
	find src tests tools bench -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build
