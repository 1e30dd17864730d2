# Front door: `make demo` patches a copy of the shipped example, `make test` builds and runs every test,
# `make format` formats the sources with the repository's .clang-format (clang-format 14).
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build demo test format clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

demo: build
	@sh examples/demo.sh $(BUILD)/koslan2

test: build
	cd $(BUILD) && ctest --output-on-failure -j4

FORMATTED = $(shell find src tests -name '*.h' -o -name '*.cpp') $(wildcard bench/*.c)

format:
	clang-format -i $(FORMATTED)

clean:
	rm -rf $(BUILD)
