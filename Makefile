# Each target configures and builds as needed in its own folder.
CMAKE ?= cmake
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test test-asan install qgis-plugin fuzz fuzz-smoke format format-check tidy clean

PREFIX ?= /usr/local

all: build

# Installs missing build dependencies as root, else names the command.
deps:
	sh setup.sh deps

build/CMakeCache.txt: | deps
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_WERROR=ON

build: deps build/CMakeCache.txt
	$(CMAKE) --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure --no-tests=error -j $(JOBS)

build-asan/CMakeCache.txt: | deps
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDORVEX_SANITIZE=ON -DDORVEX_WERROR=ON

test-asan: deps build-asan/CMakeCache.txt
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

demo: build
	sh examples/demo.sh build/dorvex out

# The binary and the man page under PREFIX.
install: build
	$(CMAKE) --install build --prefix $(PREFIX)

# The QGIS plugin as a zip for QGIS's "Install from ZIP":
# build/dorvex-qgis-plugin.zip.
qgis-plugin: deps build/CMakeCache.txt
	$(CMAKE) --build build --target qgis-plugin

clean:
	rm -rf build build-asan build-fuzz build-tidy out

# The house style (.clang-format) and the committed clang-tidy checks, on
# every C++ file of the tree.
SOURCE_DIRS = cli stream io formats cleaner filters gdal tests fuzz bench
CXX_FILES = $(shell find $(SOURCE_DIRS) -name '*.cpp' -o -name '*.h' | sort)

format:
	clang-format -i $(CXX_FILES)

format-check:
	clang-format --dry-run --Werror $(CXX_FILES)

# Every source the build compiles (the fuzz targets build with clang and
# -Werror of their own); any finding fails.
tidy:
	$(CMAKE) -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	find cli stream io formats cleaner filters gdal tests bench -name '*.cpp' | sort | \
	  xargs -P $(JOBS) -n 8 clang-tidy -p build-tidy --quiet --warnings-as-errors='*'

# libFuzzer targets (clang), one per fuzz/fuzz_*.cpp: one per reader, one for
# the attribute table, one for the files GDAL reads for us, and one for the
# whole run. A new target is its source file and its corpus folder.
FUZZ_TARGETS = $(sort $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp))))
FUZZ_SECONDS ?= 60

build-fuzz/CMakeCache.txt: | deps
	$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DDORVEX_FUZZ=ON -DDORVEX_TESTS=OFF -DDORVEX_WERROR=ON

fuzz: deps build-fuzz/CMakeCache.txt
	$(CMAKE) --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

# Each target for FUZZ_SECONDS on a scratch copy of its committed corpus.
fuzz-smoke: fuzz
	sh fuzz/smoke.sh $(CURDIR)/build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)
