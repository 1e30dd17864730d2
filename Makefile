# Front door: `make demo` builds the binary alone and patches a copy of the shipped example,
# `make test` builds everything and runs every test (each skipped test is listed with its
# reason), `make install PREFIX=<dir>` builds the binary and installs it with its manual page
# into <dir>/bin and <dir>/share, `make format` formats the sources with the repository's
# .clang-format (clang-format 14).
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all build demo test install format clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

demo: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target koslan2
	@sh examples/demo.sh $(BUILD)/koslan2

test: build
	@sh tools/run-tests $(BUILD) --output-on-failure -j4

install: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target koslan2 koslan2_docs
	cmake --install $(BUILD) --prefix $(PREFIX)

FORMATTED = $(shell find src tests -name '*.h' -o -name '*.cpp') $(wildcard bench/*.c)

format:
	clang-format -i $(FORMATTED)

clean:
	rm -rf $(BUILD)

# Windows: `make windows` cross-builds build-windows/koslan2.exe with MinGW-w64; `make
# test-windows` runs its tests under Wine, beside the Linux binary; `make package-windows`
# makes koslan2-<version>-win64.zip.
WINDOWS_BUILD ?= build-windows

.PHONY: windows test-windows package-windows

$(WINDOWS_BUILD)/build.ninja:
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  --toolchain cmake/toolchain-mingw-w64.cmake -DKOSLAN_LINUX_BINARY=$(abspath $(BUILD))/koslan2

windows: $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) --target koslan2

test-windows: $(BUILD)/build.ninja $(WINDOWS_BUILD)/build.ninja
	cmake --build $(BUILD) --target koslan2
	cmake --build $(WINDOWS_BUILD)
	tools/wine-test $(WINDOWS_BUILD)

package-windows: windows
	cd $(WINDOWS_BUILD) && cpack -G ZIP
